// Atomic file replacement: temporary beside the target, fsync, rename.
#include <Python.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "vk/file.hpp"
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

std::string random_tag() {
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
               reinterpret_cast<std::uintptr_t>(&bits);
    }
    std::string tag;
    for (int i = 0; i < 8; ++i, bits /= 36) tag += kDigits[bits % 36];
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
    if (::fsync(file.fd) != 0 || file.close() != 0) {
        outcome.error = errno;
        return outcome;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        outcome.error = errno;
        outcome.renaming = true;
        return outcome;
    }
    outcome.made = false;
    return outcome;
}

}  // namespace

void raise_os_error(int error, nb::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

void write_file_atomically(nb::handle path, std::string_view data, nb::handle temporary) {
    const FsPath target = fs_path(path);
    FsPath scratch;
    int fd = -1;
    if (temporary.is_valid()) {
        scratch = fs_path(temporary);
        fd = ::open(scratch.bytes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
        nb::handle os_path = vk::import("os.path");
        nb::object directory = os_path.attr("dirname")(target.text);
        nb::object name = os_path.attr("basename")(target.text);
        do {
            nb::object leaf = nb::str(".{}.{}.part").attr("format")(name, random_tag());
            scratch = fs_path(os_path.attr("join")(directory, leaf));
            fd = ::open(scratch.bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EEXIST);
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
