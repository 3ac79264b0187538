// File transfers of PickleCxn: a frame received into a file (piece by piece, or with the kernel
// moving the rest of the payload from the socket), and a file sent as one frame (with the
// kernel's file-to-socket copy where the platform has it).
//
// The kernel copies run in a worker thread, one per transfer, so the event loop serves other
// connections meanwhile. A copy that finds the socket not ready waits for it with poll() on the
// socket and on a wake-up descriptor, so it neither spins nor outlives a cancellation: whoever
// awaits the copy sees it end (finished, failed or stopped) before going on.
#include "tellvane.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tellvane {
using namespace nb::literals;

namespace {

class KernelCopy {
  public:
    enum class Direction { SocketToFile, FileToSocket };

    // `count` 0 from a file means "to the end of the file"; `single` makes one kernel call.
    KernelCopy(Direction direction, int socket, int file, long long offset, long long count, bool single)
        : direction_(direction), file_(file), offset_(offset), count_(count), single_(single) {
        // The copy works on its own duplicate of the socket, so a transport closed meanwhile
        // cannot hand the number to another file under the worker's feet.
        socket_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (socket_ < 0) vk::raise_object(vk::builtin("OSError")(errno, std::strerror(errno)));
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            const int error = errno;
            ::close(socket_);
            vk::raise_object(vk::builtin("OSError")(error, std::strerror(error)));
        }
    }
    KernelCopy(const KernelCopy&) = delete;
    KernelCopy& operator=(const KernelCopy&) = delete;
    ~KernelCopy() {
        ::close(wake_);
        ::close(socket_);
    }

    // Worker thread, without the interpreter lock.
    void run() {
        if (direction_ == Direction::SocketToFile) {
            receive();
        } else {
            send();
        }
        done_ = true;
    }

    void stop() {
        stop_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    long long copied() const { return copied_; }
    long long last() const { return last_; }
    bool eof() const { return eof_; }
    bool stopped() const { return stopped_; }
    bool finished() const { return done_ && !stopped_ && error_ == 0; }

    void raise_if_failed() const {
        if (error_ != 0) vk::raise_object(vk::builtin("OSError")(error_, std::strerror(error_)));
    }

  private:
    // Waits until the socket is ready for `events`; false when asked to stop.
    bool wait_ready(short events) {
        for (;;) {
            if (stop_) return false;
            pollfd fds[2] = {{socket_, events, 0}, {wake_, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = errno;
                return false;
            }
            if (fds[1].revents != 0 || stop_) return false;
            if (fds[0].revents != 0) return true;
        }
    }

    bool halted() {
        if (stop_) stopped_ = true;
        return stopped_ || error_ != 0;
    }

    void receive() {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
            error_ = errno;
            return;
        }
        const int capacity = ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
        const long long chunk = capacity > 0 ? capacity : 65536;
        bool spliced = receive_spliced(pipe_fds, chunk);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (!spliced) receive_read_loop();
    }

    // Socket -> pipe -> file inside the kernel; false when this file system cannot take it.
    bool receive_spliced(const int pipe_fds[2], long long chunk) {
        while (copied_ < count_ && !halted()) {
            const auto want = static_cast<size_t>(std::min(count_ - copied_, chunk));
            const ssize_t n =
                ::splice(socket_, nullptr, pipe_fds[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) {
                eof_ = true;
                return true;
            }
            if (n < 0) {
                if (errno == EAGAIN) {
                    if (!wait_ready(POLLIN)) stopped_ = error_ == 0;
                } else if (errno != EINTR) {
                    error_ = errno;
                }
                continue;
            }
            ssize_t left = n;
            while (left > 0) {
                const ssize_t out =
                    ::splice(pipe_fds[0], nullptr, file_, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
                if (out < 0 && errno == EINTR) continue;
                if (out < 0 && errno == EINVAL && copied_ == 0 && left == n) {
                    drain_pipe_by_hand(pipe_fds[0], left);
                    return false;
                }
                if (out <= 0) {
                    error_ = out < 0 ? errno : EIO;
                    return true;
                }
                left -= out;
            }
            copied_ += n;
        }
        return true;
    }

    // The file refused a splice: the bytes already in the pipe go to the file by read/write.
    bool drain_pipe_by_hand(int pipe_read, ssize_t left) {
        std::vector<char> buffer(static_cast<size_t>(left));
        ssize_t got = 0;
        while (got < left) {
            const ssize_t n = ::read(pipe_read, buffer.data() + got, static_cast<size_t>(left - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            got += n;
        }
        if (!write_all(buffer.data(), got)) return false;
        copied_ += got;
        return true;
    }

    bool write_all(const char* data, ssize_t size) {
        while (size > 0) {
            const ssize_t n = ::write(file_, data, static_cast<size_t>(size));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = errno;
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    void receive_read_loop() {
        if (error_ != 0) return;
        std::vector<char> buffer(1 << 20);
        while (copied_ < count_ && !halted()) {
            const auto want = static_cast<size_t>(
                std::min<long long>(count_ - copied_, static_cast<long long>(buffer.size())));
            const ssize_t n = ::recv(socket_, buffer.data(), want, 0);
            if (n == 0) {
                eof_ = true;
                return;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!wait_ready(POLLIN)) stopped_ = error_ == 0;
                } else if (errno != EINTR) {
                    error_ = errno;
                }
                continue;
            }
            if (!write_all(buffer.data(), n)) return;
            copied_ += n;
        }
    }

    void send() {
        constexpr long long kMostPerCall = 0x7ffff000;
        off_t offset = static_cast<off_t>(offset_);
        while (!halted()) {
            const long long want = count_ > 0 ? count_ - copied_ : kMostPerCall;
            if (want <= 0) return;
            const ssize_t n =
                ::sendfile(socket_, file_, &offset, static_cast<size_t>(std::min(want, kMostPerCall)));
            if (n < 0) {
                if (errno == EAGAIN) {
                    if (!wait_ready(POLLOUT)) stopped_ = error_ == 0;
                } else if (errno != EINTR) {
                    error_ = errno;
                }
                continue;
            }
            last_ = n;
            copied_ += n;
            if (n == 0) {
                eof_ = true;
                return;
            }
            if (single_) return;
        }
    }

    const Direction direction_;
    int socket_ = -1;
    const int file_;
    const long long offset_;
    const long long count_;
    const bool single_;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    bool stopped_ = false;
    bool done_ = false;
    bool eof_ = false;
    int error_ = 0;
    long long copied_ = 0;
    long long last_ = 0;
};

// Runs the copy in the loop's default executor and awaits it. On cancellation a copy to a file
// stops at once; a copy to the socket finishes its frame first (a second cancellation stops it).
// Either way the worker thread has ended before the cancellation goes on.
vk::Coro await_copy(std::shared_ptr<KernelCopy> job, bool finish_on_cancel) {
    nb::object work = nb::cpp_function([job]() {
        nb::gil_scoped_release unlocked;
        job->run();
    });
    nb::object inner = asyncio().attr("get_running_loop")().attr("run_in_executor")(nb::none(), work);
    std::optional<nb::python_error> cancelled;
    int cancels = 0;
    for (;;) {
        bool interrupted = false;
        try {
            co_await asyncio().attr("shield")(inner);
            break;
        } catch (nb::python_error& e) {
            if (!e.matches(cancelled_error()) || vk::truthy(inner.attr("done")())) throw;
            if (!cancelled) cancelled.emplace(std::move(e));
            interrupted = true;
        }
        if (interrupted && (!finish_on_cancel || ++cancels > 1)) job->stop();
    }
    if (cancelled) throw std::move(*cancelled);
    job->raise_if_failed();
    co_return nb::none();
}

// The connection's socket for a kernel copy; a closing transport is refused as its drain refuses it.
int copy_socket(nb::handle self) {
    if (vk::truthy(self.attr("writer").attr("transport").attr("is_closing")())) {
        vk::raise(PyExc_ConnectionResetError, "Connection lost");
    }
    return nb::cast<int>(self.attr("writerfd"));
}

// Whether the failure is an ordinary error (an `Exception`), not a cancellation or an exit.
bool is_ordinary(std::exception_ptr failure) {
    nb::python_error error = vk::python_error_from(failure);
    return error.matches(PyExc_Exception);
}

nb::object temporary_path(nb::handle target) {
    return nb::str("{}.{}").format(nb::str(target), nb::str(vk::import("ulid").attr("new")()));
}

nb::handle aiofiles_os() {
    return vk::import("aiofiles.os");
}

// Waits until nothing this connection wrote through its writer is still buffered, so that bytes
// the kernel puts on the socket next cannot overtake them.
vk::Coro writer_emptied(nb::object writer) {
    nb::object transport = writer.attr("transport");
    if (nb::cast<Py_ssize_t>(transport.attr("get_write_buffer_size")()) == 0) co_return nb::none();
    nb::object limits = transport.attr("get_write_buffer_limits")();
    transport.attr("set_write_buffer_limits")("high"_a = 0, "low"_a = 0);
    std::exception_ptr failure;
    try {
        co_await writer.attr("drain")();
    } catch (...) {
        failure = std::current_exception();
    }
    transport.attr("set_write_buffer_limits")("high"_a = limits[1], "low"_a = limits[0]);
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

// Keeps a transport from taking bytes off its socket while the kernel copies them to a file.
class ReadingPaused {
  public:
    explicit ReadingPaused(nb::object transport) : transport_(std::move(transport)) {
        paused_ = vk::truthy(transport_.attr("is_reading")());
        if (paused_) transport_.attr("pause_reading")();
    }
    ReadingPaused(const ReadingPaused&) = delete;
    ReadingPaused& operator=(const ReadingPaused&) = delete;
    ~ReadingPaused() {
        if (!paused_ || vk::finalizing()) return;
        vk::cleanup(transport_, [&] {
            if (!vk::truthy(transport_.attr("is_closing")())) transport_.attr("resume_reading")();
        });
    }

  private:
    nb::object transport_;
    bool paused_ = false;
};

// The payload's rest into the open file: what the reader holds, then the kernel's copy.
vk::Coro receive_rest(nb::object self, nb::object file, long long size) {
    nb::object reader = self.attr("reader");
    ReadingPaused paused(self.attr("writer").attr("transport"));
    long long missing = size;
    nb::object taken = reader.attr("flushBufferUpTo")(missing);
    const long long count = nb::cast<long long>(taken[0]);
    if (count != 0) {
        co_await file.attr("write")(taken[1]);
        co_await file.attr("flush")();
        missing -= count;
    }
    nb::object fd = self.attr("writerfd");
    require(!fd.is_none() && vk::truthy(fd));
    if (missing > 0) {
        auto job = std::make_shared<KernelCopy>(KernelCopy::Direction::SocketToFile, copy_socket(self),
                                                nb::cast<int>(file.attr("fileno")()), 0, missing, false);
        co_await await_copy(job, false);
        missing -= job->copied();
        if (job->eof()) {
            nb::str text = nb::str("Incomplete write? Got EOF with {} bytes remaining").format(missing);
            vk::raise_object(vk::builtin("OSError")(nb::make_tuple(missing, text)));
        }
    }
    co_return nb::none();
}

}  // namespace

vk::Coro read_into_file(nb::object self, nb::object target) {
    long long total = 0;
    nb::object tmp = temporary_path(target);
    std::exception_ptr failure;
    nb::object file;
    try {
        nb::handle path = vk::import("os.path");
        nb::object directory = path.attr("dirname")(target);
        if (vk::truthy(directory) && !vk::truthy(path.attr("isdir")(directory))) {
            vk::import("os").attr("makedirs")(directory, "exist_ok"_a = true);
        }
        file = co_await vk::import("aiofiles").attr("open")(tmp, "wb");
        nb::object pieces = self.attr("readBytesStreaming")();
        for (;;) {
            const std::optional<nb::object> next = co_await vk::anext(pieces);
            if (!next) break;
            const nb::object item = *next;
            nb::object written = co_await file.attr("write")(item[1]);
            total += nb::cast<long long>(written);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (file.is_valid()) {
        try {
            co_await file.attr("close")();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (!failure) {
        try {
            if (total > 0) {
                co_await aiofiles_os().attr("rename")(tmp, target);
            } else {
                co_await aiofiles_os().attr("remove")(tmp);
            }
            co_return nb::int_(total);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    vk::log::exception(vk::python_error_from(failure), "Problem writing? totalSize: {} tmpFile: {}", total,
                       tmp);
    try {
        co_await aiofiles_os().attr("remove")(tmp);
    } catch (...) {
        // The file may never have been made.
    }
    co_return nb::int_(0);
}

vk::Coro read_into_file_sendfile(nb::object self, nb::object target) {
    nb::object reader = self.attr("reader");
    const Py_ssize_t width = nb::cast<Py_ssize_t>(self.attr("headerBytes"));
    std::optional<nb::object> header = take_buffered(reader, width);
    if (!header) header = co_await reader.attr("readexactly")(width);
    const Py_ssize_t size = read_header(*header);
    if (size == 0) co_return nb::int_(0);
    vk::import("pathlib").attr("Path")(target).attr("parent").attr("mkdir")("parents"_a = true,
                                                                            "exist_ok"_a = true);
    nb::object tmp = temporary_path(target);

    std::exception_ptr failure;
    nb::object file;
    try {
        file = co_await vk::import("aiofiles").attr("open")(tmp, "wb");
        co_await receive_rest(self, file, size);
    } catch (...) {
        failure = std::current_exception();
    }
    if (file.is_valid()) {
        try {
            co_await file.attr("close")();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (!failure) {
        try {
            co_await aiofiles_os().attr("rename")(tmp, target);
            co_return nb::int_(size);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (is_ordinary(failure)) co_await aiofiles_os().attr("remove")(tmp);
    std::rethrow_exception(failure);
}

vk::Coro write_from_sendfile(nb::object self, nb::object filefd, nb::object total_size) {
    std::exception_ptr failure;
    std::shared_ptr<KernelCopy> job;
    try {
        co_await writer_emptied(self.attr("writer"));
        job = std::make_shared<KernelCopy>(KernelCopy::Direction::FileToSocket, copy_socket(self),
                                           nb::cast<int>(filefd), 0, nb::cast<long long>(total_size), false);
        co_await await_copy(job, true);
        co_return nb::int_(job->copied());
    } catch (...) {
        failure = std::current_exception();
    }
    // A frame cut short cannot be mended on the wire: the connection goes rather than carry it.
    if (job && job->stopped()) self.attr("writer").attr("transport").attr("abort")();
    vk::log::exception(vk::python_error_from(failure), "Other error?");
    std::rethrow_exception(failure);
}

vk::Coro write_from_sendfile_range(nb::object self, long long filefd, long long start, long long end) {
    vk::log::debug("Sending sendfile: {} {} {}", filefd, start, end);
    // `end` bounds the stretch: the bytes from `start` up to, not including, `end`.
    long long remaining = end - start;
    nb::object fd = self.attr("writerfd");
    require(!fd.is_none() && vk::truthy(fd));
    co_await writer_emptied(self.attr("writer"));
    while (remaining > 0) {
        auto job = std::make_shared<KernelCopy>(KernelCopy::Direction::FileToSocket, copy_socket(self),
                                                static_cast<int>(filefd), start, remaining, true);
        co_await await_copy(job, true);
        const long long sent = job->last();
        vk::log::debug("OS sendfile returned: {}", sent);
        if (sent == 0) break;
        remaining -= sent;
        start += sent;
        if (remaining > 0) vk::log::warning("Didn't send complete file? Sent {} out of {} bytes", start, end);
    }
    co_return nb::none();
}

namespace {

// The header announced `announced` file bytes and only `sent` could be read (the file shrank
// while it was sent). The peer would take the next frame's bytes as the rest of this one and
// every frame after it would be misread, so the connection goes and the sender hears of it.
[[noreturn]] void frame_cut_short(nb::handle self, nb::handle filepath, nb::handle sent,
                                  nb::handle announced) {
    self.attr("writer").attr("transport").attr("abort")();
    vk::raise(PyExc_ConnectionAbortedError,
              "{} shrank while it was sent: {} of the {} bytes announced could be read; the connection "
              "is closed",
              filepath, sent, announced);
}

}  // namespace

vk::Coro write_from_file(nb::object self, nb::object filepath, nb::object prefix) {
    nb::object status = co_await aiofiles_os().attr("stat")(filepath);
    nb::object size = status.attr("st_size");
    nb::object header =
        make_header(size + nb::int_(nb::len(prefix)), nb::cast<Py_ssize_t>(self.attr("headerBytes")));
    nb::object file = co_await vk::import("aiofiles").attr("open")(filepath, "rb");
    std::exception_ptr failure;
    try {
        nb::object lock = self.attr("writeLock");
        co_await lock.attr("acquire")();
        LockHold hold(lock);
        nb::object writer = self.attr("writer");
        writer.attr("write")(header + prefix);
        co_await writer.attr("drain")();
        if (vk::truthy(constant("VM_HAS_SENDFILE"))) {
            nb::object sent = co_await self.attr("writeFromSendfile")(file.attr("fileno")(), size);
            if (!sent.equal(size)) frame_cut_short(self, filepath, sent, size);
        } else {
            // At most the announced size: a file that grew meanwhile must not spill past its frame.
            nb::object data = co_await file.attr("read")(size);
            const nb::int_ got(nb::len(data));
            if (!got.equal(size)) frame_cut_short(self, filepath, got, size);
            writer.attr("write")(data);
            co_await writer.attr("drain")();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await file.attr("close")();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

}  // namespace tellvane
