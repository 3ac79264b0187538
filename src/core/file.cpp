// Atomic file replacement: temporary beside the target, fsync, rename.
#include <Python.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vk/file.hpp"
#include "vk/numbers.hpp"
#include "vk/py.hpp"
#include "vk/text.hpp"  // std::string <-> str

namespace vk {

namespace {

// A path as text (for messages) and as the bytes the file system takes.
struct FsPath {
    nb::object text;
    std::string bytes;
};

FsPath fs_path(nb::handle path_like) {
    nb::handle os = vk::import("os");
    nb::object text = os.attr("fsdecode")(path_like);
    nb::bytes encoded(os.attr("fsencode")(text));
    return {text, std::string(encoded.c_str(), encoded.size())};
}

// Closes on destruction unless closed; close() reports the error a deferred write may give.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int close() {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }
};

constexpr std::size_t kTagLength = 8;
constexpr std::string_view kTemporarySuffix = ".part";

std::string random_tag() {
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
               reinterpret_cast<std::uintptr_t>(&bits);
    }
    std::string tag;
    for (std::size_t i = 0; i < kTagLength; ++i, bits /= 36) tag += kDigits[bits % 36];
    return tag;
}

// Where each step failed, for the error raised once the interpreter lock is back.
struct Outcome {
    int error = 0;
    bool renaming = false;  // the rename failed: the message names both files, as os.replace does
    bool made = false;      // the temporary exists and is ours to remove
};

Outcome write_and_rename(int fd, std::string_view data, const std::string& temporary,
                         const std::string& target) {
    Outcome outcome{.made = true};
    Descriptor file(fd);
    while (!data.empty()) {
        const ssize_t put = ::write(file.fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            outcome.error = errno;
            return outcome;
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::fsync(file.fd) != 0) {
        outcome.error = errno;
        return outcome;
    }
    // Renamed while still open, so the writer's lock on the temporary lasts until it is the
    // target: a cleaner never takes a finished temporary for an abandoned one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        outcome.error = errno;
        outcome.renaming = true;
        return outcome;
    }
    outcome.made = false;
    if (file.close() != 0) outcome.error = errno;
    return outcome;
}

// Whether `fd` is still the file named `path` (a cleaner may have removed the name).
bool still_named(int fd, const std::string& path) {
    struct stat open_file{}, named{};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Creates a unique temporary beside the target and locks it for its writer; answers its
// descriptor (negative, errno set, on failure) and sets `scratch` to its path.
int create_locked_temporary(const FsPath& target, FsPath& scratch) {
    nb::handle os_path = vk::import("os.path");
    nb::object directory = os_path.attr("dirname")(target.text);
    nb::object name = os_path.attr("basename")(target.text);
    while (true) {
        nb::object leaf = nb::str(".{}.{}.part").attr("format")(name, random_tag());
        scratch = fs_path(os_path.attr("join")(directory, leaf));
        const int fd = ::open(scratch.bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fd;
        }
        int locked = 0;
        {
            nb::gil_scoped_release unlocked;  // a cleaner holds it for a moment at most
            do {
                locked = ::flock(fd, LOCK_EX);
            } while (locked != 0 && errno == EINTR);
        }
        // Between its creation and the lock a cleaner may have found it unheld and removed it.
        if (locked == 0 && still_named(fd, scratch.bytes)) return fd;
        const int error = errno;
        ::close(fd);
        if (locked != 0) {
            ::unlink(scratch.bytes.c_str());
            errno = error;
            return -1;
        }
    }
}

// Whether the directory entry `leaf` is a unique temporary of the file named `name`.
bool is_temporary_of(std::string_view leaf, std::string_view name) {
    const std::size_t length = 1 + name.size() + 1 + kTagLength + kTemporarySuffix.size();
    if (leaf.size() != length || leaf[0] != '.' || leaf.substr(1, name.size()) != name) return false;
    if (leaf[1 + name.size()] != '.' || !leaf.ends_with(kTemporarySuffix)) return false;
    for (const char c : leaf.substr(2 + name.size(), kTagLength)) {
        if (!(std::islower(static_cast<unsigned char>(c)) || vk::is_digit(c))) return false;
    }
    return true;
}

// Removes `path` when no writer holds its lock (its writer died: the kernel let the lock go).
bool remove_if_unheld(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0 || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return false;
    return still_named(file.fd, path) && ::unlink(path.c_str()) == 0;
}

}  // namespace

void raise_os_error(int error, nb::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

namespace {

[[noreturn]] void refuse_file(int error, const std::string& why, nb::handle filename) {
    const nb::object refusal = vk::builtin("OSError")(nb::int_(error), vk::pystr(why), filename);
    PyErr_SetObject(PyExc_OSError, refusal.ptr());
    throw nb::python_error();
}

}  // namespace

nb::bytes read_regular_file(nb::handle path, long long most) {
    const FsPath file = fs_path(path);
    // Not blocking: a FIFO with no writer is opened, found no regular file, and let go at once.
    Descriptor fd(::open(file.bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) raise_os_error(errno, file.text);
    struct stat facts{};
    if (::fstat(fd.fd, &facts) != 0) raise_os_error(errno, file.text);
    if (!S_ISREG(facts.st_mode)) refuse_file(EINVAL, "not a regular file", file.text);
    const auto larger = [&](long long size) {
        refuse_file(EFBIG, vk::format("larger than {} bytes ({} bytes)", most, size), file.text);
    };
    if (facts.st_size > most) larger(facts.st_size);
    std::string data(static_cast<std::size_t>(facts.st_size) + 1, '\0');  // one more: a file that grew
    std::size_t got = 0;
    int error = 0;
    {
        nb::gil_scoped_release unlocked;
        for (;;) {
            if (got == data.size()) {
                if (static_cast<long long>(got) > most) break;
                data.resize(std::min<std::size_t>(data.size() * 2, static_cast<std::size_t>(most) + 1));
            }
            const ssize_t read = ::read(fd.fd, data.data() + got, data.size() - got);
            if (read < 0 && errno == EINTR) continue;
            if (read < 0) {
                error = errno;
                break;
            }
            if (read == 0) break;
            got += static_cast<std::size_t>(read);
        }
    }
    if (error != 0) raise_os_error(error, file.text);
    if (static_cast<long long>(got) > most) larger(static_cast<long long>(got));
    return nb::bytes(data.data(), got);
}

void write_file_atomically(nb::handle path, std::string_view data, nb::handle temporary) {
    const FsPath target = fs_path(path);
    FsPath scratch;
    int fd = -1;
    if (temporary.is_valid()) {
        scratch = fs_path(temporary);
        fd = ::open(scratch.bytes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
        fd = create_locked_temporary(target, scratch);
    }
    if (fd < 0) raise_os_error(errno, scratch.text);

    Outcome outcome;
    {
        nb::gil_scoped_release unlocked;
        outcome = write_and_rename(fd, data, scratch.bytes, target.bytes);
        if (outcome.made) ::unlink(scratch.bytes.c_str());
    }
    if (outcome.error == 0) return;
    if (!outcome.renaming) raise_os_error(outcome.error, scratch.text);
    errno = outcome.error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, scratch.text.ptr(), target.text.ptr());
    throw nb::python_error();
}

int remove_abandoned_temporaries(nb::handle path) {
    const FsPath target = fs_path(path);
    nb::handle os = vk::import("os");
    nb::handle os_path = vk::import("os.path");
    const nb::bytes directory(os.attr("fsencode")(os_path.attr("dirname")(target.text)));
    const nb::bytes name(os.attr("fsencode")(os_path.attr("basename")(target.text)));
    std::string folder(directory.c_str(), directory.size());
    if (folder.empty()) folder = ".";
    const std::string stem(name.c_str(), name.size());

    nb::gil_scoped_release unlocked;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (is_temporary_of(entry->d_name, stem) && remove_if_unheld(folder + "/" + entry->d_name)) {
            ++removed;
        }
    }
    return removed;
}

FileLock::FileLock(nb::handle path) {
    const FsPath lock = fs_path(path);
    fd_ = ::open(lock.bytes.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) raise_os_error(errno, lock.text);
    int result = 0;
    {
        nb::gil_scoped_release unlocked;
        do {
            result = ::flock(fd_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
    }
    if (result != 0) {
        const int error = errno;
        ::close(fd_);
        raise_os_error(error, lock.text);
    }
}

FileLock::~FileLock() {
    ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace vk
