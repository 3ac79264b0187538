// halvix.tellvane: length-framed, mutually authenticated connections over TCP and Unix-domain
// sockets (PickleCxn), their servers and clients, file transfers, and websocket servers and
// clients. This file is the module body: constants, the stream reader extension, shared helpers.
#include "tellvane.hpp"

#include <cstring>

namespace tellvane {
using namespace vk::literals;

namespace {

nb::handle g_module;
bool g_assertions = true;

// Tags of the handshake's messages; both ends of a connection must use the same three.
constexpr char kChallenge[] = "TV:CHALLNGE";  // 11 bytes
constexpr char kWelcome[] = "TV:WELCOM";      // 9 bytes
constexpr char kFailure[] = "TV:REFUSE";      // 9 bytes

nb::handle stream_reader_type() {
    static nb::handle type = asyncio().attr("StreamReader").inc_ref();
    return type;
}

// Takes at most `size` bytes from the front of a stream reader's buffer: the part of a payload
// the reader had already received when the rest is to be copied from the socket by the kernel.
nb::object flush_buffer_up_to(nb::handle self, Py_ssize_t size) {
    nb::object buffer = self.attr("_buffer");
    const Py_ssize_t held = nb::len(buffer);
    if (held == 0) return nb::make_tuple(0, nb::none());
    if (held <= size) {
        nb::bytes taken(buffer);
        vk::drop_front(buffer, held);
        return nb::make_tuple(held, taken);
    }
    nb::bytes taken(vk::bytearray_data(buffer), static_cast<size_t>(size));
    vk::drop_front(buffer, size);
    self.attr("_maybe_resume_transport")();
    return nb::make_tuple(size, taken);
}

nb::object timeout_wrapper(nb::object awaitable, nb::handle timeout) {
    return asyncio().attr("wait_for")(awaitable, timeout);
}

}  // namespace

nb::handle module() {
    return g_module;
}

nb::object constant(const char* name) {
    return g_module.attr(name);
}

bool assertions_on() {
    return g_assertions;
}

void require(bool ok) {
    if (!ok && g_assertions) vk::raise_object(vk::builtin("AssertionError")());
}

nb::handle asyncio() {
    return vk::import("asyncio");
}

nb::handle connection_closed_ok() {
    static nb::handle type = g_module.attr("ConnectionClosedOK").inc_ref();
    return type;
}

nb::handle authentication_error() {
    return vk::type("multiprocessing", "AuthenticationError");
}

nb::handle incomplete_read_error() {
    return vk::type("asyncio", "IncompleteReadError");
}

nb::handle cancelled_error() {
    return vk::type("asyncio", "CancelledError");
}

std::optional<nb::object> take_buffered(nb::handle reader, Py_ssize_t n) {
    if (!reader.type().is(stream_reader_type())) return std::nullopt;
    if (!reader.attr("_exception"_id).is_none()) return std::nullopt;
    if (n == 0) return nb::bytes("", 0);
    nb::object buffer = reader.attr("_buffer"_id);
    if (!vk::is_exact<nb::bytearray>(buffer) ||
        static_cast<Py_ssize_t>(vk::bytearray_view(buffer).size()) < n)
        return std::nullopt;
    nb::bytes data(vk::bytearray_data(buffer), static_cast<size_t>(n));
    vk::drop_front(buffer, n);
    reader.attr("_maybe_resume_transport"_id)();
    return data;
}

ExactStep ExactRead::step() {
    // Payloads of these sizes are filled piece by piece. The bytes are allocated before they
    // arrive, so an enormous announced size waits in the reader's buffer instead, as readexactly
    // would keep it, growing only with what actually comes.
    constexpr Py_ssize_t kFillFrom = 262144;
    constexpr Py_ssize_t kFillUpTo = Py_ssize_t{256} << 20;
    if (!reader_.type().is(stream_reader_type()))
        return {std::nullopt, reader_.attr("readexactly"_id)(n_), true};
    if (n_ < 0) vk::raise(PyExc_ValueError, "readexactly size can not be less than zero");
    nb::object failure = reader_.attr("_exception"_id);
    if (!failure.is_none()) vk::raise_object(failure);
    if (filled_ == 0) {
        if (std::optional<nb::object> data = take_buffered(reader_, n_))
            return {std::move(data), nb::object()};
    }
    nb::object buffer = reader_.attr("_buffer"_id);
    if (n_ >= kFillFrom && n_ <= kFillUpTo && vk::is_exact<nb::bytearray>(buffer)) {
        if (!result_.is_valid()) result_ = vk::unfilled_bytes(n_);
        const std::string_view held = vk::bytearray_view(buffer);
        const Py_ssize_t take = std::min(static_cast<Py_ssize_t>(held.size()), n_ - filled_);
        if (take > 0) {
            std::memcpy(vk::bytes_to_fill(result_) + filled_, held.data(), static_cast<size_t>(take));
            vk::drop_front(buffer, take);
            filled_ += take;
            reader_.attr("_maybe_resume_transport"_id)();
        }
        if (filled_ == n_) return {std::exchange(result_, nb::object()), nb::object()};
    }
    if (vk::truthy(reader_.attr("_eof"_id))) {
        nb::object partial = nb::bytes(buffer);
        buffer.attr("clear"_id)();
        if (filled_ > 0)
            partial = nb::bytes(vk::bytes_view(result_).data(), static_cast<size_t>(filled_)) + partial;
        vk::raise_object(incomplete_read_error()(partial, n_));
    }
    return {std::nullopt, reader_.attr("_wait_for_data"_id)("readexactly")};
}

DrainWait drain_wait(nb::handle writer) {
    static const nb::handle writer_type = asyncio().attr("StreamWriter").inc_ref();
    static const nb::handle protocol_type = asyncio().attr("StreamReaderProtocol").inc_ref();
    if (!writer.type().is(writer_type)) return {writer.attr("drain"_id)()};
    nb::object reader = writer.attr("_reader"_id);
    if (!reader.is_none() &&
        (!reader.type().is(stream_reader_type()) || !reader.attr("_exception"_id).is_none())) {
        return {writer.attr("drain"_id)()};
    }
    nb::object protocol = writer.attr("_protocol"_id);
    if (!protocol.type().is(protocol_type) ||
        vk::truthy(writer.attr("_transport"_id).attr("is_closing"_id)()) ||
        vk::truthy(protocol.attr("_connection_lost"_id))) {
        return {writer.attr("drain"_id)()};
    }
    if (!vk::truthy(protocol.attr("_paused"_id))) return {};
    nb::object waiter = protocol.attr("_loop"_id).attr("create_future"_id)();
    protocol.attr("_drain_waiters"_id).attr("append"_id)(waiter);
    return {waiter, true};
}

DrainWaiterHold::~DrainWaiterHold() {
    if (!waiter_.is_valid() || vk::finalizing()) return;
    vk::cleanup(writer_,
                [&] { writer_.attr("_protocol"_id).attr("_drain_waiters"_id).attr("remove"_id)(waiter_); });
}

bool acquire_now(nb::handle lock) {
    static const nb::handle lock_type = asyncio().attr("Lock").inc_ref();
    if (!lock.type().is(lock_type)) return false;
    if (vk::truthy(lock.attr("_locked"_id))) return false;
    nb::object waiters = lock.attr("_waiters"_id);
    if (!waiters.is_none() && nb::len(waiters) != 0) return false;
    lock.attr("_locked"_id) = nb::bool_(true);
    return true;
}

LockHold::~LockHold() {
    if (!lock_.is_valid() || vk::finalizing()) return;
    vk::cleanup(lock_, [&] { lock_.attr("release"_id)(); });
}

nb::object bounded(nb::object awaitable, nb::handle timeout) {
    if (timeout.is_none()) return awaitable;
    return timeout_wrapper(std::move(awaitable), timeout);
}

}  // namespace tellvane

VK_MODULE(tellvane, m) {
    using namespace tellvane;
    g_module = m;
    m.doc() =
        "Length-framed, mutually authenticated connections over TCP and Unix-domain sockets, their "
        "servers and clients, file transfers, and websocket servers and clients.";
    g_assertions = nb::cast<long>(vk::import("sys").attr("flags").attr("optimize")) == 0;

    // The outside packages the operations use; a missing one fails the import here.
    for (const char* name : {"aiofiles", "aiofiles.os", "ulid", "websockets", "loguru"}) vk::import(name);

    init_challenge_register();
    m.attr("_started_servers") = nb::list();  // see listen
    m.attr("isLinux") = nb::bool_(vk::import("platform").attr("system")().equal(nb::str("Linux")));
    m.attr("VM_HAS_SENDFILE") = nb::bool_(nb::hasattr(vk::import("aiofiles.os"), "sendfile"));
    m.attr("CHALLENGE") = nb::bytes(kChallenge, sizeof kChallenge - 1);
    m.attr("WELCOME") = nb::bytes(kWelcome, sizeof kWelcome - 1);
    m.attr("FAILURE") = nb::bytes(kFailure, sizeof kFailure - 1);
    if (g_assertions && nb::len(nb::object(m.attr("WELCOME"))) != nb::len(nb::object(m.attr("FAILURE")))) {
        vk::raise(PyExc_AssertionError,
                  "We need welcome and failure to be same length for the network processing...");
    }
    m.attr("HASH_ALGO") = nb::str("blake2b");
    const nb::object probe = vk::import("hmac")
                                 .attr("new")(nb::bytes("k", 1), nb::bytes("m", 1), m.attr("HASH_ALGO"))
                                 .attr("digest")();
    m.attr("DIGEST_LEN") = nb::int_(nb::len(probe));
    m.attr("RANDBYTES_LEN") = nb::int_(nb::len(probe) * 2);
    m.attr("CHALLENGE_SEND_LEN") = nb::int_(nb::len(nb::object(m.attr("CHALLENGE"))) + nb::len(probe) * 2);
    m.attr("CHALLENGE_REPLY_LEN") = m.attr("DIGEST_LEN");
    // Seconds an accepting or connecting side waits for the peer's half of the handshake
    // before it gives up and closes the connection (None: no bound). A peer that holds the key
    // answers in a few round trips; one that has not authenticated holds a socket meanwhile.
    m.attr("HANDSHAKE_TIMEOUT") = nb::int_(5);
    // Handshakes a process's stream servers run at once. A connection accepted past it is let
    // in and the address holding the most pending handshakes gives up its oldest (a silent one
    // first): peers that hold sockets open cannot lock out a client that answers.
    m.attr("MAX_HANDSHAKES") = nb::int_(64);
    // Pending handshakes one peer address keeps while it connects again: past it, its oldest
    // that has been silent for HANDSHAKE_IDLE_SECONDS gives way to the newcomer.
    m.attr("MAX_HANDSHAKES_PER_PEER") = nb::int_(8);
    m.attr("HANDSHAKE_IDLE_SECONDS") = nb::int_(1);
    // Failed handshakes are logged at most HANDSHAKE_LOG_LINES times (None: every one) in each
    // HANDSHAKE_LOG_SECONDS; the next line says how many went unlogged.
    m.attr("HANDSHAKE_LOG_LINES") = nb::int_(10);
    m.attr("HANDSHAKE_LOG_SECONDS") = nb::int_(60);
    // The largest payload readBytes and readObj take in one frame (None: as large as the header
    // can count); a larger one closes the connection. Streamed reads and files are never capped.
    m.attr("MAX_FRAME_BYTES") = nb::none();
    // The websocket server's bounds on one incoming message, on the messages waiting to be
    // read and on its read buffer, per connection; a larger message closes that connection with
    // 1009. Across the server: the connections it serves at once, and the bytes they may hold
    // queued (the connections admitted are as many as fit at the most each can hold); a
    // connection past either is refused with 503 before its opening handshake.
    m.attr("WEBSOCKET_MAX_SIZE") = nb::int_(1 << 20);
    m.attr("WEBSOCKET_MAX_QUEUE") = nb::int_(8);
    m.attr("WEBSOCKET_READ_LIMIT") = nb::int_(1 << 16);
    m.attr("WEBSOCKET_MAX_CONNECTIONS") = nb::int_(64);
    m.attr("WEBSOCKET_MAX_QUEUED_BYTES") = nb::int_(256 << 20);
    // The browser origins the websocket server lets in (None: the loopback origins of its port);
    // a request without an Origin (no browser page) passes.
    m.attr("WEBSOCKET_ALLOWED_ORIGINS") = nb::none();

    nb::object flush = nb::cpp_function(&flush_buffer_up_to, nb::name("flushBufferUpTo"), nb::is_method(),
                                        nb::scope(stream_reader_type()), nb::arg("size"),
                                        "Take up to `size` bytes from the front of the reader's buffer (for "
                                        "receiving a frame's rest straight from the socket into a file): "
                                        "(count, bytes), or (0, None) when the buffer is empty.");
    m.attr("flushBufferUpTo") = flush;
    nb::setattr(stream_reader_type(), "flushBufferUpTo", flush);

    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] =
        nb::str("An async reader reached the end of the socket stream while waiting for the next frame.");
    m.attr("ConnectionClosedOK") =
        vk::builtin("type")("ConnectionClosedOK", nb::make_tuple(vk::builtin("Exception")), ns);
    m.attr("AuthenticationError") = authentication_error();
    m.attr("logger") = vk::log::logger();

    define_connection(m);
    nb::object server = define_server_tcp(m);
    define_websocket_server(m, server);
    define_server_unix(m, server);
    nb::object client = define_stream_clients(m);
    define_websocket_client(m, client);
}
