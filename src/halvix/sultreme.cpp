// halvix.sultreme: AsyncPIPE, one OS pipe with non-blocking ends served by the event loop of the
// process that uses it, carrying length-framed messages (a little-endian length, then the payload).
//
// The pipe is made in a parent and used by its forked workers: each worker binds its copy to its
// own loop with `setup`, which on Linux also enlarges the kernel buffer. `read`/`write` queue a
// future and are served by `on_read`/`on_write`, one system call per readiness report.
//
// Failures end the waiting caller instead of the loop: a failed write fails every queued write
// (the stream holds a torn frame from then on) and drops the writer; a failed read fails its
// reader; `close` fails whatever is still queued. The framed reader completes a header that
// arrived in pieces and raises IncompleteReadError when the stream ends inside a frame (header
// or payload). A header width is any positive integer; a header announcing more than can be
// held is refused with OverflowError.
//
// The writer callback is registered only while it is not: registering it again would replace it,
// and asyncio's loop then drops the readiness report it had already scheduled for the old one,
// so a pipe written on every turn of the loop would never be served again.
//
// `held()` is what the queued writes cost in memory, not only their bytes: a queued frame also
// holds its futures, its queue entries and the coroutine (or plain send's task) that waits on
// it, about 2.6 KB beside its payload. Small encoded payloads are copied to their own size,
// since orjson's output keeps the 4 KiB or more of its working buffer.
//
// The framed operations try the descriptor at once when nobody is queued ahead of them: a frame
// that fits into the pipe goes out in one writev (header and payload, no copy joining them) and a
// frame already in the pipe is read without a trip through the loop. Only when the pipe is full
// (or empty) do they queue, and then everything goes through the readiness callbacks in order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <halvix/frame_header.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr int kGetPipeSize = 1032;                           // F_GETPIPE_SZ
constexpr int kSetPipeSize = 1031;                           // F_SETPIPE_SZ
constexpr Py_ssize_t kAllocateUpTo = Py_ssize_t{256} << 20;  // larger payloads grow as they arrive
constexpr Py_ssize_t kCopyBelow = Py_ssize_t{64} << 10;      // encoded payloads copied to their size
// What one queued write holds beside its bytes: its future, its entry and half of the coroutine
// or task waiting on the frame it belongs to (a frame is two writes). Measured on CPython 3.13:
// a plain send's frame holds about 2.6 KB beside its payload and header.
constexpr Py_ssize_t kEntryCost = 1408;

bool g_assertions = true;

void require(bool ok) {
    if (!ok && g_assertions) vk::raise_object(vk::builtin("AssertionError")());
}

nb::object os_error(int error, const char* text) {
    return vk::builtin("OSError")(error, text);
}

nb::object os_error(int error) {
    return os_error(error, std::strerror(error));
}

void expect_bytes(nb::handle value, const char* function) {
    vk::expect_exact(value, vk::builtin_type<nb::bytes>(), function, "data");
}

// A new list of what `list` holds now (a parameter of nb::list type would copy the reference).
nb::list copy_of(nb::handle list) {
    return nb::list(list);
}

int fd_of(nb::handle value) {
    return nb::cast<int>(value);
}

// Whether on_write is registered with the loop (see the opening comment).
bool writer_registered(nb::handle self) {
    return vk::truthy(self.attr("_writer_registered"_id));
}

void set_writer_registered(nb::handle self, bool registered) {
    self.attr("_writer_registered"_id) = nb::bool_(registered);
}

// ---- the pipe pair --------------------------------------------------------------------------

nb::tuple create_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) vk::raise_os_error(errno, nb::none());
    for (const int fd : fds) {
        if (::fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            vk::raise_os_error(error, nb::none());
        }
    }
    return nb::make_tuple(fds[0], fds[1]);
}

// The frame header's width: any positive integer (the largest payload is 256**width - 1).
void require_header_width(nb::handle width) {
    if (!nb::isinstance<nb::int_>(width) || nb::isinstance<nb::bool_>(width) ||
        !(nb::borrow<nb::object>(width) > nb::int_(0))) {
        vk::raise(PyExc_ValueError, "AsyncPIPE headerBytes must be a positive integer, not {}",
                  nb::repr(width));
    }
}

void post_init(nb::handle self) {
    require_header_width(self.attr("headerBytes"));
    self.attr("loop") = nb::none();
    nb::object adopted = self.attr("readFromFd");
    if (vk::truthy(adopted)) {
        self.attr("read_fd") = adopted;
        self.attr("write_fd") = nb::none();
    } else {
        nb::object pair = self.attr("create_pipe")();
        self.attr("read_fd") = pair[0];
        self.attr("write_fd") = pair[1];
    }
    self.attr("_write_futures") = nb::list();
    self.attr("_read_futures") = nb::list();
    set_writer_registered(self, false);
}

long long read_limit_file(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) vk::raise_os_error(errno, nb::str(path));
    std::string text;
    char chunk[64];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
    return nb::cast<long long>(vk::builtin("int")(vk::pystr(text)));
}

void setup(nb::handle self, nb::handle log) {
    nb::object loop = vk::attr_path<"asyncio.get_event_loop">()();
    // A registration belongs to the loop it was made on.
    if (!loop.is(self.attr("loop"))) set_writer_registered(self, false);
    self.attr("loop") = loop;
    nb::object write_end = self.attr("write_fd");
    if (!vk::truthy(write_end)) return;
    const bool logging = vk::truthy(log);
    if (logging) vk::log::logger();
    if (!vk::import("sys").attr("platform").equal(nb::str("linux"))) return;
    const long long max_size = read_limit_file("/proc/sys/fs/pipe-max-size");
    const int fd = fd_of(write_end);
    const int orig_size = ::fcntl(fd, kGetPipeSize);
    if (orig_size < 0) vk::raise_os_error(errno, nb::none());
    if (logging)
        vk::log::trace("Current pipe size is: {} but system max per user is {}", orig_size, max_size);
    long long try_size = max_size;
    long long final_size = orig_size;
    while (try_size > orig_size) {
        if (logging) vk::log::trace("Trying pipe size: {}...", try_size);
        const int granted =
            try_size > 0x7fffffff ? -1 : ::fcntl(fd, kSetPipeSize, static_cast<int>(try_size));
        if (granted < 0) {
            try_size /= 2;
            continue;
        }
        final_size = granted;
        if (logging) vk::log::trace("Successfully set pipe size to: {}!", final_size);
        break;
    }
    if (logging)
        vk::log::info("New pipe size is: {} MB", nb::float_(static_cast<double>(final_size) / 1048576.0));
}

// ---- futures served by readiness callbacks --------------------------------------------------

nb::object new_future(nb::handle self) {
    return self.attr("loop"_id).attr("create_future"_id)();
}

void settle(nb::handle future, nb::handle value) {
    if (vk::truthy(future.attr("done"_id)())) return;
    future.attr("set_result"_id)(value);
}

void fail(nb::handle future, nb::handle error) {
    if (vk::truthy(future.attr("done"_id)())) return;
    future.attr("set_exception"_id)(error);
    // Whoever awaits it still gets the error; a future nobody awaits any more (its writer was
    // cancelled) must not be reported as a lost failure when the pipe it waited on closes.
    future.attr("exception"_id)();
}

nb::object pipe_write(nb::handle self, nb::handle data) {
    expect_bytes(data, "write");
    require(!self.attr("loop"_id).is_none());
    nb::object future = new_future(self);
    nb::list queue = nb::borrow<nb::list>(self.attr("_write_futures"_id));
    nb::list bundle;
    bundle.append(data);
    bundle.append(nb::int_(0));
    queue.append(nb::make_tuple(future, bundle));
    nb::object write_end = self.attr("write_fd"_id);
    require(nb::isinstance<nb::int_>(write_end));
    if (!writer_registered(self)) {
        self.attr("loop"_id).attr("add_writer"_id)(write_end, self.attr("on_write"_id));
        set_writer_registered(self, true);
    }
    return future;
}

// Every queued write fails with `error`; the writer registration goes.
void fail_writes(nb::handle self, nb::handle error) {
    nb::list queue = nb::borrow<nb::list>(self.attr("_write_futures"_id));
    nb::list failed = copy_of(queue);
    queue.clear();
    nb::object write_end = self.attr("write_fd"_id);
    if (!write_end.is_none()) self.attr("loop"_id).attr("remove_writer"_id)(write_end);
    set_writer_registered(self, false);
    for (nb::handle entry : failed) fail(entry[0], error);
}

void on_write(nb::handle self) {
    nb::list queue = nb::borrow<nb::list>(self.attr("_write_futures"_id));
    nb::object write_end = self.attr("write_fd"_id);
    if (queue.size() == 0) {
        self.attr("loop"_id).attr("remove_writer"_id)(write_end);
        set_writer_registered(self, false);
        return;
    }
    nb::object entry = queue[0];
    nb::object bundle = entry[1];
    nb::object data = bundle[0];
    const Py_ssize_t sent = nb::cast<Py_ssize_t>(bundle[1]);
    const std::string_view bytes = vk::bytes_view(data);
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    const ssize_t wrote = ::write(fd_of(write_end), bytes.data() + sent, static_cast<size_t>(size - sent));
    if (wrote < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        fail_writes(self, os_error(errno));
        return;
    }
    if (sent + wrote == size) {
        nb::del(queue[0]);
        settle(entry[0], nb::bool_(true));
        return;
    }
    bundle[1] = nb::int_(sent + wrote);
}

nb::object pipe_read(nb::handle self, nb::handle size) {
    nb::object future = new_future(self);
    nb::borrow<nb::list>(self.attr("_read_futures"_id)).append(nb::make_tuple(future, size));
    self.attr("loop"_id).attr("add_reader"_id)(self.attr("read_fd"_id), self.attr("on_read"_id));
    return future;
}

// One read(2) of at most `size` bytes: the bytes, or nothing when the pipe is empty (errno set).
std::optional<nb::object> read_once(int fd, Py_ssize_t size) {
    if (size < 0) vk::raise(PyExc_ValueError, "negative count");
    nb::bytes out = vk::unfilled_bytes(size);
    const ssize_t got = ::read(fd, vk::bytes_to_fill(out), static_cast<size_t>(size));
    if (got < 0) return std::nullopt;
    if (got != size) vk::shrink_unfilled_bytes(out, got);
    return out;
}

void on_read(nb::handle self) {
    nb::list queue = nb::borrow<nb::list>(self.attr("_read_futures"_id));
    nb::object read_end = self.attr("read_fd"_id);
    if (queue.size() > 0) {
        nb::object entry = queue[0];
        nb::del(queue[0]);
        std::optional<nb::object> data;
        int error = 0;
        try {
            data = read_once(fd_of(read_end), nb::cast<Py_ssize_t>(entry[1]));
            if (!data) error = errno;
        } catch (nb::python_error& e) {
            fail(entry[0], e.value());
        }
        if (!data && (error == EAGAIN || error == EINTR)) {
            // A report with nothing to read: the request keeps its place for the next one.
            queue.insert(0, entry);
            return;
        }
        if (data) {
            settle(entry[0], *data);
        } else if (error != 0) {
            fail(entry[0], os_error(error));
        }
    }
    // The reader stays registered while requests remain queued.
    if (queue.size() == 0) self.attr("loop"_id).attr("remove_reader"_id)(read_end);
}

void pipe_close(nb::handle self) {
    nb::object read_end = self.attr("read_fd");
    nb::object write_end = self.attr("write_fd");
    if (read_end.is_none() && write_end.is_none()) return;
    self.attr("read_fd") = nb::none();
    self.attr("write_fd") = nb::none();
    set_writer_registered(self, false);
    nb::object loop = self.attr("loop");
    const bool bound = !loop.is_none() && !vk::truthy(loop.attr("is_closed")());
    if (bound) {
        if (!read_end.is_none()) loop.attr("remove_reader")(read_end);
        if (!write_end.is_none()) loop.attr("remove_writer")(write_end);
    }
    const int failed_close = (!read_end.is_none() && ::close(fd_of(read_end)) < 0) ? errno : 0;
    const int failed_close_w = (!write_end.is_none() && ::close(fd_of(write_end)) < 0) ? errno : 0;
    // Nobody will serve what is still queued: its callers learn it now instead of waiting forever.
    if (bound) {
        nb::object closed = os_error(EBADF, "Pipe closed");
        for (const char* name : {"_write_futures", "_read_futures"}) {
            nb::list queue = nb::borrow<nb::list>(self.attr(name));
            nb::list pending = copy_of(queue);
            queue.clear();
            for (nb::handle entry : pending) fail(entry[0], closed);
        }
    }
    if (failed_close != 0) vk::raise_os_error(failed_close, nb::none());
    if (failed_close_w != 0) vk::raise_os_error(failed_close_w, nb::none());
}

// Closes one end that this process will not use ("read" or "write"), so that the other end
// sees the pipe end when the process at the far side goes: a writer gets EPIPE once no
// process holds the read end, a reader end of file once none holds the write end.
void close_end(nb::handle self, nb::handle which) {
    const bool read = nb::str(which).equal(nb::str("read"));
    if (!read && !nb::str(which).equal(nb::str("write")))
        vk::raise(PyExc_ValueError, "closeEnd takes \"read\" or \"write\", not {}", nb::repr(which));
    const char* field = read ? "read_fd" : "write_fd";
    nb::object end = self.attr(field);
    if (end.is_none()) return;
    require(self.attr("loop").is_none());  // before the pipe is bound to a loop
    self.attr(field) = nb::none();
    if (::close(fd_of(end)) < 0) vk::raise_os_error(errno, nb::none());
}

// Bytes queued for writing and not yet written.
Py_ssize_t queued_bytes(nb::handle self) {
    Py_ssize_t total = 0;
    for (nb::handle entry : self.attr("_write_futures"_id)) {
        nb::handle bundle = nb::borrow<nb::tuple>(entry)[1];
        total += static_cast<Py_ssize_t>(vk::bytes_view(bundle[0]).size()) - nb::cast<Py_ssize_t>(bundle[1]);
    }
    return total;
}

// The memory the queued writes hold: their unwritten bytes and what each entry costs besides.
Py_ssize_t held_bytes(nb::handle self) {
    const auto entries = static_cast<Py_ssize_t>(nb::len(nb::object(self.attr("_write_futures"_id))));
    return queued_bytes(self) + entries * kEntryCost;
}

// Waits until the queued writes hold at most `most` bytes; a write that fails raises its error.
vk::Coro wait_held(nb::object self, Py_ssize_t most) {
    while (held_bytes(self) > most) {
        nb::object oldest = nb::borrow<nb::tuple>(nb::list(self.attr("_write_futures"_id))[0])[0];
        co_await vk::attr_path<"asyncio.shield">()(oldest);
    }
    co_return nb::none();
}

// ---- framed messages ------------------------------------------------------------------------

Py_ssize_t header_width(nb::handle self) {
    return nb::cast<Py_ssize_t>(self.attr("headerBytes"_id));
}

// Whether a framed operation may use the descriptor itself: bound, open, nobody queued ahead.
bool may_write_now(nb::handle self) {
    return !self.attr("loop"_id).is_none() && nb::isinstance<nb::int_>(self.attr("write_fd"_id)) &&
           nb::len(nb::object(self.attr("_write_futures"_id))) == 0;
}

// One gathered write of a frame's header and payload; what the kernel took (or -1 with errno).
// Kept out of the coroutine: an array in a coroutine frame misleads the compiler's bounds checks.
ssize_t write_frame_now(int fd, nb::handle header, nb::handle data) {
    const std::string_view head = vk::bytes_view(header);
    const std::string_view body = vk::bytes_view(data);
    iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                       {const_cast<char*>(body.data()), body.size()}};
    return ::writev(fd, pieces, 2);
}

vk::Coro frame_write(nb::object self, nb::object data) {
    const auto size = static_cast<Py_ssize_t>(vk::bytes_view(data).size());
    nb::bytes header = halvix::make_header(size, header_width(self));
    const auto width = static_cast<Py_ssize_t>(vk::bytes_view(header).size());
    Py_ssize_t header_sent = 0;
    Py_ssize_t data_sent = 0;
    if (may_write_now(self)) {
        const ssize_t wrote = write_frame_now(fd_of(self.attr("write_fd"_id)), header, data);
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) vk::raise_object(os_error(errno));
        if (wrote == width + size) co_return nb::none();
        if (wrote > 0) {
            header_sent = std::min<Py_ssize_t>(wrote, width);
            data_sent = wrote - header_sent;
        }
    }
    // The rest waits its turn in the queue; the two entries are adjacent, header first.
    nb::object header_done = self.attr("write"_id)(header);
    nb::object payload_done = self.attr("write"_id)(data);
    nb::list queue = nb::borrow<nb::list>(self.attr("_write_futures"_id));
    const size_t count = queue.size();
    queue[count - 2][1][1] = nb::int_(header_sent);
    queue[count - 1][1][1] = nb::int_(data_sent);
    std::optional<nb::python_error> failure;
    try {
        co_await payload_done;
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    // The entries complete in order: the header's future is done, its error (the same) seen.
    if (vk::truthy(header_done.attr("done")()) && !vk::truthy(header_done.attr("cancelled")()))
        header_done.attr("exception")();
    if (failure) throw std::move(*failure);
    co_return nb::none();
}

vk::Coro write_with_header(nb::object self, nb::object data) {
    expect_bytes(data, "writeWithHeader");
    return frame_write(std::move(self), std::move(data));
}

// Reads into `out` at `filled` straight from the descriptor when nothing is queued ahead:
// the count read (0 at end of file), or -1 when the pipe is empty right now.
Py_ssize_t read_now(nb::handle self, char* out, Py_ssize_t want) {
    if (self.attr("loop"_id).is_none() || nb::len(nb::object(self.attr("_read_futures"_id))) != 0) return -1;
    nb::object read_end = self.attr("read_fd"_id);
    if (!nb::isinstance<nb::int_>(read_end)) return -1;
    const int fd = fd_of(read_end);
    // An adopted descriptor keeps its own flags: a blocking one is only read when reported ready.
    if (self.attr("write_fd"_id).is_none() && (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) return -1;
    const ssize_t got = ::read(fd, out, static_cast<size_t>(want));
    if (got >= 0) return got;
    if (errno == EAGAIN || errno == EINTR) return -1;
    vk::raise_object(os_error(errno));
}

// Fills `buffer` (a bytearray or bytes of its final size) from `filled` to `total`.
#define SULTREME_FILL(self, buffer, filled, total, grow)                                              \
    while ((filled) < (total)) {                                                                      \
        const Py_ssize_t want_ = (total) - (filled);                                                  \
        if (!(grow)) {                                                                                \
            const Py_ssize_t got_ = read_now(self, vk::bytes_to_fill(buffer) + (filled), want_);      \
            if (got_ == 0) break;                                                                     \
            if (got_ > 0) {                                                                           \
                (filled) += got_;                                                                     \
                continue;                                                                             \
            }                                                                                         \
        }                                                                                             \
        nb::object piece_ = co_await self.attr("read"_id)(nb::int_(want_));                           \
        const std::string_view got_bytes_ = vk::bytes_view(piece_);                                   \
        const auto got_ = static_cast<Py_ssize_t>(got_bytes_.size());                                 \
        if (got_ == 0) break;                                                                         \
        if (grow) {                                                                                   \
            vk::resize_bytearray(buffer, (filled) + got_);                                            \
            std::memcpy(vk::bytearray_data(buffer) + (filled), got_bytes_.data(), got_bytes_.size()); \
        } else {                                                                                      \
            std::memcpy(vk::bytes_to_fill(buffer) + (filled), got_bytes_.data(), got_bytes_.size());  \
        }                                                                                             \
        (filled) += got_;                                                                             \
    }

nb::object truncated(nb::handle buffer, Py_ssize_t filled, bool grow) {
    const char* start = grow ? vk::bytearray_data(buffer) : vk::bytes_view(buffer).data();
    return nb::bytes(start, static_cast<size_t>(filled));
}

vk::Coro read_with_header(nb::object self) {
    const Py_ssize_t width = header_width(self);
    nb::bytes header = vk::unfilled_bytes(width);
    Py_ssize_t have = 0;
    SULTREME_FILL(self, header, have, width, false);
    // An ended stream at a frame boundary reads as an empty frame.
    if (have == 0) co_return nb::bytes("", 0);
    if (have < width)
        vk::raise_object(vk::type("asyncio", "IncompleteReadError")(truncated(header, have, false), width));
    const Py_ssize_t total = halvix::read_header(header);
    if (total == 0) co_return nb::bytes("", 0);
    const bool grow = total > kAllocateUpTo;
    nb::object payload = grow ? nb::object(nb::bytearray()) : nb::object(vk::unfilled_bytes(total));
    Py_ssize_t filled = 0;
    SULTREME_FILL(self, payload, filled, total, grow);
    if (filled < total) {
        vk::raise_object(vk::type("asyncio", "IncompleteReadError")(truncated(payload, filled, grow), total));
    }
    if (grow) co_return truncated(payload, filled, true);
    co_return payload;
}

vk::Coro read_pickle(nb::object self) {
    nb::object payload = co_await read_with_header(self);
    co_return vk::cached<"orjson.loads">()(payload);
}

vk::Coro write_pickle(nb::object self, nb::object p) {
    nb::object encoded = vk::cached<"orjson.dumps">()(p);
    p = nb::object();  // a queued frame holds its encoded bytes, not the value as well
    const std::string_view text = vk::bytes_view(encoded);
    if (static_cast<Py_ssize_t>(text.size()) < kCopyBelow) encoded = nb::bytes(text.data(), text.size());
    co_await frame_write(self, encoded);
    co_return nb::none();
}

vk::Coro write_json_string(nb::object self, nb::object p) {
    expect_bytes(p, "writeWithHeader");
    co_await frame_write(self, p);
    co_return nb::none();
}

}  // namespace

VK_MODULE(sultreme, m) {
    m.doc() =
        "Framed, non-blocking OS pipes served by the event loop of the process that uses them "
        "(AsyncPIPE).";
    g_assertions = nb::cast<long>(vk::import("sys").attr("flags").attr("optimize")) == 0;
    vk::import("orjson");
    auto text = [](const char* s) { return nb::str(s); };
    vk::Record(m, "AsyncPIPE")
        .doc("One OS pipe whose non-blocking ends are served by the event loop of the process using it.")
        .field("readFromFd", nb::none(), {.annotation = text("int | None")})
        .field("headerBytes", nb::int_(4), {.annotation = text("int")})
        .field("read_fd", nb::none(), {.annotation = text("int | None")})
        .field("write_fd", nb::none(), {.annotation = text("int | None")})
        .staticmethod("create_pipe", &create_pipe,
                      "Make a pipe pair with non-blocking ends: (read end, write end).")
        .post_init(&post_init)
        .method("setup", &setup, "log"_a.none() = true,
                "Bind the pipe to this process's event loop and, on Linux, enlarge its buffer towards the "
                "system maximum.")
        .method("on_read", &on_read, "Reader readiness: serve the oldest queued read.")
        .method("on_write", &on_write, "Writer readiness: write the oldest queued bytes.")
        .method("__del__", &pipe_close)
        .method("close", &pipe_close,
                "Unregister from the loop and close both ends; a second call does nothing.")
        .method("closeEnd", &close_end, "which"_a.none(),
                "Close the \"read\" or \"write\" end, one this process will not use (before setup).")
        .method("queued", &queued_bytes, "Bytes queued for writing and not yet written.")
        .method("held", &held_bytes,
                "Memory the queued writes hold, in bytes: their unwritten bytes and what each costs besides.")
        .coroutine("waitHeld", &wait_held, "most"_a,
                   "Wait until the queued writes hold at most `most` bytes of memory.")
        .method("write", &pipe_write, "data"_a.none(),
                "Queue `data` (bytes) for writing; the future answers True once it is all written.")
        .coroutine("writeWithHeader", &write_with_header, "data"_a.none(),
                   "Write `data` (bytes) as one frame: its length header, then the bytes.")
        .coroutine("readWithHeader", &read_with_header, "Read one frame and answer its payload.")
        .method("read", &pipe_read, "size"_a.none(),
                "Queue a read of at most `size` bytes; the future answers the bytes of one read.")
        .coroutine("writePickle", &write_pickle, "p"_a.none(), "Write `p` as one frame of JSON.")
        .coroutine("writeJSONString", &write_json_string, "p"_a.none(),
                   "Write `p`, bytes already holding JSON, as one frame.")
        .coroutine("readPickle", &read_pickle, "Read one frame and answer its JSON value.")
        .coroutine("readActual", &read_with_header, "Read one frame and answer its payload unchanged.")
        .build();
}
