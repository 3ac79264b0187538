// Stream servers and clients over TCP and Unix-domain sockets. Every connection runs the
// handshake before anything else may use it; the wait for the peer's half is bounded by the
// module's HANDSHAKE_TIMEOUT, and a connection whose handshake fails is closed, not left open.
#include "tellvane.hpp"

#include <optional>

#include <halvix/netlog.hpp>

namespace tellvane {
using namespace nb::literals;

namespace {

nb::object new_connection(nb::handle owner, nb::handle reader, nb::handle writer) {
    return module().attr("PickleCxn")("reader"_a = reader, "writer"_a = writer,
                                      "authKey"_a = owner.attr("authKey"),
                                      "headerBytes"_a = owner.attr("headerBytes"));
}

void close_quietly(nb::handle writer) {
    try {
        writer.attr("close")();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable(writer);
    }
}

// The accepting side's half of the handshake, in its order: answer first, then challenge.
vk::Coro accept_handshake(nb::object cxn) {
    co_await cxn.attr("challengeReply")();
    co_await cxn.attr("challengeSend")();
    co_return nb::none();
}

// The connecting side's half: challenge first, then answer.
vk::Coro connect_handshake(nb::object cxn) {
    co_await cxn.attr("challengeSend")();
    co_await cxn.attr("challengeReply")();
    co_return nb::none();
}

// ---- servers --------------------------------------------------------------------------------

void require_key(nb::handle self) {
    if (!vk::truthy(self.attr("authKey"))) vk::raise(PyExc_AssertionError, "Need an auth key to auth!");
}

void server_tcp_post_init(nb::handle self) {
    require_key(self);
    self.attr("server") = asyncio().attr("start_server")(self.attr("newClientCB"), self.attr("host"),
                                                         self.attr("port"), "reuse_port"_a = true);
}

void server_unix_post_init(nb::handle self) {
    require_key(self);
    require(!self.attr("path").is_none());
    require(!self.attr("cb").is_none());
    self.attr("server") = asyncio().attr("start_unix_server")(self.attr("newClientCB"), self.attr("path"));
}

vk::Coro listen(nb::object self) {
    // A listening server listens until the loop or the process ends, yet a dropped server object
    // may close its socket when it is collected (uvloop's do): the module keeps every one started.
    const nb::object started = co_await self.attr("server");
    module().attr("_started_servers").attr("append")(started);
    co_return nb::none();
}

// Handshakes under way on the accepting side, in the whole process.
Py_ssize_t g_handshakes = 0;
bool g_handshakes_full = false;  // the bound was reached and said so; cleared below it

// One accepted connection's place among the handshakes under way, held until its handshake
// has ended however it ends; `admitted` is false when the bound was already reached.
class HandshakeSlot {
  public:
    HandshakeSlot() {
        const nb::object bound = constant("MAX_HANDSHAKES");
        admitted_ = bound.is_none() || nb::int_(g_handshakes) < bound;
        if (admitted_) {
            ++g_handshakes;
        } else if (!g_handshakes_full) {
            g_handshakes_full = true;
            vk::log::warning(
                "{} handshakes are under way (MAX_HANDSHAKES): new connections are closed "
                "until one ends",
                g_handshakes);
        }
    }
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    ~HandshakeSlot() { release(); }

    bool admitted() const { return admitted_; }
    void release() {
        if (!admitted_) return;
        admitted_ = false;
        --g_handshakes;
        g_handshakes_full = false;
    }

  private:
    bool admitted_ = false;
};

// Who is at the other end of an accepted stream, for the log: its address, or the socket's own
// path for a Unix-domain peer (which has none).
nb::object peer_of(nb::handle writer) {
    nb::object peer = writer.attr("get_extra_info")("peername");
    if (!vk::truthy(peer)) peer = writer.attr("get_extra_info")("sockname");
    return halvix::netlog::address(peer);
}

vk::Coro new_client_cb(nb::object self, nb::object reader, nb::object writer) {
    HandshakeSlot slot;
    if (!slot.admitted()) {
        close_quietly(writer);
        co_return nb::none();
    }
    std::optional<nb::python_error> failure;
    nb::object cxn;
    try {
        cxn = new_connection(self, reader, writer);
        co_await bounded(nb::cast(accept_handshake(cxn)), constant("HANDSHAKE_TIMEOUT"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            close_quietly(writer);
            throw;
        }
        failure.emplace(std::move(e));
    }
    if (failure) {
        // One line, not a traceback: a peer without the key can fail as often as it connects.
        vk::log::warning("Handshake with {} failed: {}", peer_of(writer), halvix::netlog::reason(*failure));
        close_quietly(writer);
        co_return nb::none();
    }
    slot.release();
    co_await self.attr("cb")(cxn);
    co_return nb::none();
}

// ---- clients --------------------------------------------------------------------------------

vk::Coro new_server_cb(nb::object self, nb::object reader, nb::object writer) {
    if (assertions_on() && self.attr("authKey").is_none()) {
        close_quietly(writer);
        vk::raise_object(vk::builtin("AssertionError")());
    }
    std::exception_ptr failure;
    nb::object cxn;
    try {
        cxn = new_connection(self, reader, writer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        close_quietly(writer);
        std::rethrow_exception(failure);
    }
    nb::object previous = self.attr("cxn");
    self.attr("cxn") = cxn;
    if (!previous.is_none() && !previous.is(cxn)) close_quietly(previous.attr("writer"));
    try {
        co_await bounded(nb::cast(connect_handshake(cxn)), constant("HANDSHAKE_TIMEOUT"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        close_quietly(writer);
        std::rethrow_exception(failure);
    }
    co_return nb::none();
}

vk::Coro client_tcp_connect(nb::object self) {
    require(!self.attr("host").is_none());
    require(!self.attr("port").is_none());
    nb::object pair = co_await asyncio().attr("open_connection")(self.attr("host"), self.attr("port"),
                                                                 "limit"_a = kTcpReadLimit);
    co_await self.attr("newServerCB")(pair[0], pair[1]);
    co_return nb::none();
}

vk::Coro client_unix_connect(nb::object self) {
    require(!self.attr("path").is_none());
    nb::object pair = co_await asyncio().attr("open_unix_connection")(self.attr("path"));
    co_await self.attr("newServerCB")(pair[0], pair[1]);
    co_return nb::none();
}

bool client_closed(nb::handle self) {
    nb::object cxn = self.attr("cxn");
    require(!cxn.is_none());
    return vk::truthy(cxn.attr("reader").attr("at_eof")());
}

nb::object forward_bytes(nb::handle self, const char* name, nb::handle b) {
    vk::expect_exact(b, vk::builtin_type<nb::bytes>(), name, "b");
    return self.attr("cxn").attr(name)(b);
}

}  // namespace

nb::object define_server_tcp(nb::module_& m) {
    auto text = [](const char* s) { return nb::str(s); };
    nb::object server =
        vk::Record(m, "Server")
            .field("cb", nb::none(), {.annotation = text("Callable | None")})
            .field("headerBytes", nb::int_(4), {.annotation = text("int")})
            .field("authKey", nb::bytes("", 0), {.repr = false, .annotation = text("bytes")})
            .post_init(&require_key)
            .coroutine("listen", &listen, "Start the server held in `server`.")
            .method("shutdown", [](nb::handle) {})
            .coroutine("newClientCB", &new_client_cb, nb::arg("reader"), nb::arg("writer"),
                       "Receive each new client, wait for its challenge, then run the handler `cb` with the "
                       "connection.")
            .build();
    vk::Record(m, "ServerTCP", {server})
        .field("host", nb::none(), {.annotation = text("str | None")})
        .field("port", nb::none(), {.annotation = text("int | None")})
        .post_init(&server_tcp_post_init)
        .build();
    return server;
}

void define_server_unix(nb::module_& m, nb::handle server) {
    auto text = [](const char* s) { return nb::str(s); };
    vk::Record(m, "ServerUnix", {server})
        .field("path", nb::none(), {.annotation = text("str | None")})
        .field("server", nb::none(), {.annotation = text("Any")})
        .post_init(&server_unix_post_init)
        .build();
}

nb::object define_stream_clients(nb::module_& m) {
    auto text = [](const char* s) { return nb::str(s); };
    nb::object client =
        vk::Record(m, "Client")
            .doc("A client holds in `cxn` the connection that its owner reads from and writes to.")
            .field("cxn", nb::none(), {.annotation = text("PickleCxn | None")})
            .field("headerBytes", nb::int_(4), {.annotation = text("int")})
            .field("authKey", nb::none(), {.repr = false, .annotation = text("bytes | None")})
            .method("closed", &client_closed, "Whether the connection's input has ended.")
            .coroutine("newServerCB", &new_server_cb, nb::arg("reader"), nb::arg("writer"),
                       "Runs on connecting: send the client's challenge, then answer the server's.")
            .method(
                "writeObj",
                [](nb::handle self, nb::args args) { return self.attr("cxn").attr("writeObj")(*args); },
                "Hand the arguments on to the connection's writeObj.")
            .method(
                "tryWriteBytes",
                [](nb::handle self, nb::handle b) { return forward_bytes(self, "tryWriteBytes", b); },
                nb::arg("b").none())
            .method(
                "writeBytes",
                [](nb::handle self, nb::handle b) { return forward_bytes(self, "writeBytes", b); },
                nb::arg("b").none())
            .method(
                "writeFromFile",
                [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                    return self.attr("cxn").attr("writeFromFile")(*args, **kwargs);
                },
                "Hand the arguments on to the connection's writeFromFile.")
            .method("readBytesStreaming",
                    [](nb::handle self) { return self.attr("cxn").attr("readBytesStreaming")(); })
            .method(
                "readIntoFile",
                [](nb::handle self, nb::handle target) {
                    return self.attr("cxn").attr("readIntoFile")(target);
                },
                nb::arg("targetPath").none())
            .build();
    vk::Record(m, "ClientTCP", {client})
        .field("host", nb::none(), {.annotation = text("str | None")})
        .field("port", nb::none(), {.annotation = text("int | None")})
        .coroutine("connect", &client_tcp_connect, "Connect to the server.")
        .build();
    vk::Record(m, "ClientUnix", {client})
        .field("path", nb::none(), {.annotation = text("str | None")})
        .coroutine("connect", &client_unix_connect, "Connect to the server.")
        .build();
    return client;
}

}  // namespace tellvane
