// halvix.tellvane: length-framed, mutually authenticated connections over TCP and Unix-domain
// sockets (PickleCxn), their servers and clients, file transfers, and websocket servers and
// clients. This file is the module body: constants, settings, the stream reader extension, and
// the parts' definitions in the module's order. Files: shared (what every part calls),
// connection (PickleCxn and its handshake), challenges (the register of challenges under way),
// transfer (files as frames), streams (TCP and Unix servers and clients), handshakes (the places
// of the handshakes under way, and who gives way), websocket.
#include "tellvane.hpp"

namespace tellvane {
using namespace vk::literals;

namespace {

// Tags of the handshake's messages; both ends of a connection must use the same three.
constexpr char kChallenge[] = "TV:CHALLNGE";  // 11 bytes
constexpr char kWelcome[] = "TV:WELCOM";      // 9 bytes
constexpr char kFailure[] = "TV:REFUSE";      // 9 bytes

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

}  // namespace

}  // namespace tellvane

VK_MODULE(tellvane, m) {
    using namespace tellvane;
    adopt_module(m);
    m.doc() =
        "Length-framed, mutually authenticated connections over TCP and Unix-domain sockets, their "
        "servers and clients, file transfers, and websocket servers and clients.\n\n"
        "One key, one program: the accepting side answers the peer's challenge before it sends its "
        "own, and refuses its own challenges coming back only within the processes forked from the "
        "one that imported this module (they share a register in memory). Two programs started apart "
        "share none, so a peer without the key could relay one's challenge to the other and pass as "
        "each to the other: give each program its own authKey.";

    // The outside packages the operations use; a missing one fails the import here.
    for (const char* name : {"aiofiles", "aiofiles.os", "ulid", "websockets", "loguru"}) vk::import(name);

    init_challenge_register();
    m.attr("_started_servers") = nb::list();  // see listen
    m.attr("isLinux") = nb::bool_(vk::import("platform").attr("system")().equal(nb::str("Linux")));
    m.attr("VM_HAS_SENDFILE") = nb::bool_(nb::hasattr(vk::import("aiofiles.os"), "sendfile"));
    m.attr("CHALLENGE") = nb::bytes(kChallenge, sizeof kChallenge - 1);
    m.attr("WELCOME") = nb::bytes(kWelcome, sizeof kWelcome - 1);
    m.attr("FAILURE") = nb::bytes(kFailure, sizeof kFailure - 1);
    if (assertions_on() && nb::len(nb::object(m.attr("WELCOME"))) != nb::len(nb::object(m.attr("FAILURE")))) {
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
    // Handshakes a process's stream servers run at once (None: no bound). When they are all
    // under way, the endpoint holding the most gives up a handshake whose peer has sent nothing
    // valid, else one whose peer has kept it waiting past HANDSHAKE_STEP_SECONDS; a newcomer that
    // finds none waits its turn in its endpoint's line of at most MAX_WAITING_HANDSHAKES
    // (None: no bound); past it, a waiting one that has sent nothing valid gives way, else the
    // newcomer is closed. See handshakes.cpp.
    m.attr("MAX_HANDSHAKES") = nb::int_(64);
    m.attr("HANDSHAKE_STEP_SECONDS") = nb::float_(0.2);
    m.attr("MAX_WAITING_HANDSHAKES") = nb::int_(1024);
    // Handshakes and waiting connections one peer address keeps while it connects again (None:
    // no bound): past it, its oldest waiting one gives way to the newcomer, else its oldest
    // handshake that has been silent for HANDSHAKE_IDLE_SECONDS.
    m.attr("MAX_HANDSHAKES_PER_PEER") = nb::int_(8);
    m.attr("HANDSHAKE_IDLE_SECONDS") = nb::int_(1);
    // Failed handshakes are logged at most HANDSHAKE_LOG_LINES times (None: every one) in each
    // HANDSHAKE_LOG_SECONDS; the next line says how many went unlogged.
    m.attr("HANDSHAKE_LOG_LINES") = nb::int_(10);
    m.attr("HANDSHAKE_LOG_SECONDS") = nb::int_(60);
    // The largest payload readBytes and readObj take in one frame (None: as large as the header
    // can count); a larger one closes the connection. Streamed reads and files are never capped.
    m.attr("MAX_FRAME_BYTES") = nb::none();
    // The websocket server's bounds on one incoming message (None: none), on the messages
    // waiting to be read (None: none) and on its read buffer, per connection; a larger message
    // closes that connection with 1009. Across the server: the connections it serves at once,
    // and the bytes they hold (None: no bound); a newcomer past either is refused with 503 before
    // its opening handshake, unless a connection that has sent nothing for
    // WEBSOCKET_IDLE_SECONDS (None: never) gives way to it. See websocket.cpp.
    m.attr("WEBSOCKET_MAX_SIZE") = nb::int_(1 << 20);
    m.attr("WEBSOCKET_MAX_QUEUE") = nb::int_(8);
    m.attr("WEBSOCKET_READ_LIMIT") = nb::int_(1 << 16);
    m.attr("WEBSOCKET_MAX_CONNECTIONS") = nb::int_(64);
    m.attr("WEBSOCKET_MAX_QUEUED_BYTES") = nb::int_(256 << 20);
    m.attr("WEBSOCKET_IDLE_SECONDS") = nb::int_(60);
    // Before their opening handshake (halvix.door): connections kept at once, and of them from
    // one peer address (past either the oldest gives way, told why with a 503), the seconds each
    // has to finish it, the descriptors kept free below the process's limit, and the least
    // seconds between two log lines that count refusals.
    m.attr("WEBSOCKET_MAX_UNFINISHED") = nb::int_(64);
    m.attr("WEBSOCKET_MAX_UNFINISHED_PER_PEER") = nb::int_(16);
    m.attr("WEBSOCKET_HANDSHAKE_SECONDS") = nb::float_(5.0);
    m.attr("WEBSOCKET_UNFINISHED_GRACE_SECONDS") = nb::float_(1.0);  // before it, one never gives way
    m.attr("WEBSOCKET_RESERVED_DESCRIPTORS") = nb::int_(256);
    m.attr("WEBSOCKET_REFUSAL_LOG_SECONDS") = nb::float_(1.0);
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
