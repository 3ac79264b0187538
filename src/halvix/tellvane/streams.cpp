// Stream servers and clients over TCP and Unix-domain sockets. Every connection runs the
// handshake before anything else may use it; the wait for the peer's half is bounded by the
// module's HANDSHAKE_TIMEOUT, and a connection whose handshake fails is closed, not left open.
// An accepted connection first takes its place among the handshakes under way (handshakes.cpp).
#include "tellvane.hpp"

#include <chrono>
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
    check_handshake_settings();
    const nb::object started = co_await self.attr("server");
    module().attr("_started_servers").attr("append")(started);
    co_return nb::none();
}

// Failed handshakes are logged at most HANDSHAKE_LOG_LINES times every HANDSHAKE_LOG_SECONDS
// seconds: a peer can fail as often as it connects. The first line after a quiet spell says how
// many went unlogged.
struct FailureLog {
    std::chrono::steady_clock::time_point window_start{};
    Py_ssize_t logged = 0;
    Py_ssize_t unlogged = 0;
};

void log_failed_handshake(nb::handle peer, nb::handle reason) {
    static FailureLog budget;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<long long> lines = vk::bound_setting("HANDSHAKE_LOG_LINES", {.none = true});
    const double seconds = *vk::seconds_setting("HANDSHAKE_LOG_SECONDS");
    if (now - budget.window_start >= std::chrono::duration<double>(seconds)) {
        budget.window_start = now;
        budget.logged = 0;
    }
    if (lines && budget.logged >= *lines) {
        ++budget.unlogged;
        return;
    }
    ++budget.logged;
    if (budget.unlogged > 0) {
        vk::log::warning("Handshake with {} failed: {} ({} more failed handshakes were not logged)", peer,
                         reason, budget.unlogged);
        budget.unlogged = 0;
    } else {
        vk::log::warning("Handshake with {} failed: {}", peer, reason);
    }
}

// Who is at the other end of an accepted stream, for the log: its address, or the socket's own
// path for a Unix-domain peer (which has none).
nb::object peer_of(nb::handle writer) {
    nb::object peer = writer.attr("get_extra_info")("peername");
    if (!vk::truthy(peer)) peer = writer.attr("get_extra_info")("sockname");
    return halvix::netlog::address(peer);
}

// Whether the peer's whole challenge waits in the reader (or nothing more can come).
bool challenge_arrived(nb::handle reader) {
    if (!reader.type().is(stream_reader_type())) return true;
    if (!reader.attr("_exception").is_none() || vk::truthy(reader.attr("_eof"))) return true;
    return static_cast<Py_ssize_t>(nb::len(nb::object(reader.attr("_buffer")))) >=
           nb::cast<Py_ssize_t>(constant("CHALLENGE_SEND_LEN"));
}

// The accepting side's half of the handshake, in its order: answer first, then challenge, once
// the connection has its place among the handshakes under way. Each step the peer takes keeps
// its place from the newcomers.
vk::Coro accept_handshake(nb::object cxn, HandshakePlace& place) {
    if (nb::object wait = place.wait(); wait.is_valid()) co_await wait;
    if (place.gave_way()) vk::raise(PyExc_ConnectionAbortedError, "gave way");
    nb::object reader = cxn.attr("reader");
    while (!challenge_arrived(reader)) co_await reader.attr("_wait_for_data")("readexactly");
    place.stepped();
    co_await cxn.attr("challengeReply")();
    place.stepped();
    co_await cxn.attr("challengeSend")();
    co_return nb::none();
}

// Why a handshake failed, for its one log line.
nb::object failed_because(const HandshakePlace& place, const nb::python_error& failure) {
    if (place.gave_way()) return nb::str("gave way to newer connections (MAX_HANDSHAKES)");
    if (place.wait().is_valid() && failure.matches(PyExc_TimeoutError))
        return nb::str(
            "found no place among the handshakes under way (MAX_HANDSHAKES) within HANDSHAKE_TIMEOUT");
    return halvix::netlog::reason(failure);
}

vk::Coro new_client_cb(nb::object self, nb::object reader, nb::object writer) {
    std::optional<HandshakePlace> place;
    std::optional<double> timeout;
    try {
        timeout = vk::seconds_setting("HANDSHAKE_TIMEOUT", {.none = true});
        place.emplace(self, reader, writer);
    } catch (...) {
        close_quietly(writer);  // a setting that cannot be used: said by the loop's handler
        throw;
    }
    if (place->refused()) {
        log_failed_handshake(peer_of(writer),
                             nb::str("no place among the handshakes under way, nor in the line "
                                     "waiting for one (MAX_HANDSHAKES, MAX_WAITING_HANDSHAKES)"));
        close_quietly(writer);
        co_return nb::none();
    }
    std::optional<nb::python_error> failure;
    nb::object cxn;
    try {
        cxn = new_connection(self, reader, writer);
        co_await bounded(nb::cast(accept_handshake(cxn, *place)), timeout);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            close_quietly(writer);
            throw;
        }
        failure.emplace(std::move(e));
    }
    if (failure) {
        // One line, not a traceback, and only so many of them.
        log_failed_handshake(peer_of(writer), failed_because(*place, *failure));
        close_quietly(writer);
        co_return nb::none();
    }
    place->release();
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
        // The bound is read before the handshake is made: a refused one leaves no coroutine
        // behind that nothing awaits.
        const std::optional<double> timeout = vk::seconds_setting("HANDSHAKE_TIMEOUT", {.none = true});
        co_await bounded(nb::cast(connect_handshake(cxn)), timeout);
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
