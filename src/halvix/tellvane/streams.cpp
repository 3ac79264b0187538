// Stream servers and clients over TCP and Unix-domain sockets. Every connection runs the
// handshake before anything else may use it; the wait for the peer's half is bounded by the
// module's HANDSHAKE_TIMEOUT, and a connection whose handshake fails is closed, not left open.
#include "tellvane.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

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
    const nb::object started = co_await self.attr("server");
    module().attr("_started_servers").attr("append")(started);
    co_return nb::none();
}

// ---- the handshakes under way ---------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// One accepted connection whose handshake is under way. A peer that connects and says nothing
// holds its place until it gives way, times out (HANDSHAKE_TIMEOUT) or finishes.
struct Pending {
    nb::object writer;        // aborted when the handshake gives way to a newer one
    std::string peer;         // the peer's host; empty for a peer without an address (Unix)
    Clock::time_point since;  // when it was accepted
    bool spoke = false;       // the peer's challenge has arrived
    bool gave_way = false;
};
using PendingList = std::list<std::shared_ptr<Pending>>;

// Every accepting side of the process, oldest first. Never destroyed: it may hold Python
// objects when the interpreter ends.
PendingList& pending_handshakes() {
    static auto* table = new PendingList();
    return *table;
}

// The host part of a peer's address, as text; empty when it has none.
std::string peer_host(nb::handle writer) {
    nb::object peer = writer.attr("get_extra_info")("peername");
    if (!nb::isinstance<nb::tuple>(peer) || nb::len(peer) < 1) return {};
    return std::string(vk::utf8(nb::str(peer[0])));
}

// An optional count setting: nothing for None.
std::optional<Py_ssize_t> count_setting(const char* name) {
    const nb::object value = constant(name);
    if (value.is_none()) return std::nullopt;
    return nb::cast<Py_ssize_t>(value);
}

// Whether the peer has sent anything its handshake has not read yet: bytes in the reader, or
// waiting in the socket (a challenge that arrived since the loop last looked).
bool has_spoken(nb::handle writer) {
    nb::object reader = writer.attr("_reader");
    if (!reader.is_none() && nb::hasattr(reader, "_buffer") &&
        nb::len(nb::object(reader.attr("_buffer"))) > 0)
        return true;
    nb::object sock = writer.attr("get_extra_info")("socket");
    if (sock.is_none()) return false;
    char byte = 0;
    return ::recv(nb::cast<int>(sock.attr("fileno")()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool idle(const std::shared_ptr<Pending>& p) {
    if (!p->spoke) p->spoke = has_spoken(p->writer);
    return !p->spoke;
}

void abort_handshake(PendingList::iterator victim) {
    const std::shared_ptr<Pending> pending = *victim;
    pending_handshakes().erase(victim);
    pending->gave_way = true;
    vk::cleanup(pending->writer, [&] { pending->writer.attr("transport").attr("abort")(); });
}

// The address holding the most handshakes under way (the first to reach that count).
std::string busiest_peer() {
    std::unordered_map<std::string, Py_ssize_t> counts;
    std::string busiest;
    Py_ssize_t most = 0;
    for (const auto& p : pending_handshakes()) {
        const Py_ssize_t n = ++counts[p->peer];
        if (n > most) {
            most = n;
            busiest = p->peer;
        }
    }
    return busiest;
}

// The table is full: the busiest address gives up its oldest handshake whose peer has not sent
// its challenge, else its oldest. A client sends its challenge as soon as it connects, so
// sockets held open in silence go first, and an address holding many cannot push out the one
// handshake of another.
void make_room() {
    auto& table = pending_handshakes();
    const std::string peer = busiest_peer();
    auto of_peer = [&](const std::shared_ptr<Pending>& p) { return p->peer == peer; };
    auto victim = std::find_if(table.begin(), table.end(),
                               [&](const std::shared_ptr<Pending>& p) { return of_peer(p) && idle(p); });
    if (victim == table.end()) victim = std::find_if(table.begin(), table.end(), of_peer);
    if (victim != table.end()) abort_handshake(victim);
}

// An address that already holds `most` handshakes and connects again: its oldest handshake that
// has stayed silent for HANDSHAKE_IDLE_SECONDS gives way. Those that have not had that long are
// kept: a client sharing the address (a local attacker, say) is not pushed out while it speaks.
void trim_peer(const std::string& peer, Py_ssize_t most) {
    auto& table = pending_handshakes();
    const Py_ssize_t held = std::count_if(table.begin(), table.end(),
                                          [&](const std::shared_ptr<Pending>& p) { return p->peer == peer; });
    if (held < most) return;
    const auto quiet = std::chrono::duration<double>(nb::cast<double>(constant("HANDSHAKE_IDLE_SECONDS")));
    const auto now = Clock::now();
    auto victim = std::find_if(table.begin(), table.end(), [&](const std::shared_ptr<Pending>& p) {
        return p->peer == peer && now - p->since >= quiet && idle(p);
    });
    if (victim != table.end()) abort_handshake(victim);
}

// An accepted connection's place among the handshakes under way, held until its handshake has
// ended however it ends. A newcomer is always let in (unless a bound is 0): room is made by
// older pending handshakes giving way, so peers that hold sockets open cannot lock out a
// client that answers.
class HandshakeSlot {
  public:
    explicit HandshakeSlot(nb::handle writer) : pending_(std::make_shared<Pending>()) {
        pending_->writer = nb::borrow(writer);
        pending_->peer = peer_host(writer);
        pending_->since = Clock::now();
        auto& table = pending_handshakes();
        const std::optional<Py_ssize_t> per_peer = count_setting("MAX_HANDSHAKES_PER_PEER");
        const std::optional<Py_ssize_t> bound = count_setting("MAX_HANDSHAKES");
        if ((bound && *bound <= 0) || (per_peer && *per_peer <= 0)) return;
        if (per_peer && !pending_->peer.empty()) trim_peer(pending_->peer, *per_peer);
        while (bound && !table.empty() && static_cast<Py_ssize_t>(table.size()) >= *bound) make_room();
        admitted_ = true;
        table.push_back(pending_);
    }
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    ~HandshakeSlot() { release(); }

    bool admitted() const { return admitted_; }
    bool gave_way() const { return pending_->gave_way; }
    const std::shared_ptr<Pending>& pending() const { return pending_; }
    void release() {
        if (!admitted_) return;
        admitted_ = false;
        if (!pending_->gave_way) pending_handshakes().remove(pending_);
        pending_->writer = nb::object();
    }

  private:
    std::shared_ptr<Pending> pending_;
    bool admitted_ = false;
};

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
    const std::optional<Py_ssize_t> lines = count_setting("HANDSHAKE_LOG_LINES");
    const double seconds = nb::cast<double>(constant("HANDSHAKE_LOG_SECONDS"));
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
    static const nb::handle reader_type = asyncio().attr("StreamReader").inc_ref();
    if (!reader.type().is(reader_type)) return true;
    if (!reader.attr("_exception").is_none() || vk::truthy(reader.attr("_eof"))) return true;
    return static_cast<Py_ssize_t>(nb::len(nb::object(reader.attr("_buffer")))) >=
           nb::cast<Py_ssize_t>(constant("CHALLENGE_SEND_LEN"));
}

// The accepting side's half of the handshake, in its order: answer first, then challenge. Once
// the peer's challenge has arrived, its handshake counts as under way rather than idle.
vk::Coro accept_handshake(nb::object cxn, std::shared_ptr<Pending> pending) {
    nb::object reader = cxn.attr("reader");
    while (!challenge_arrived(reader)) co_await reader.attr("_wait_for_data")("readexactly");
    pending->spoke = true;
    co_await cxn.attr("challengeReply")();
    co_await cxn.attr("challengeSend")();
    co_return nb::none();
}

vk::Coro new_client_cb(nb::object self, nb::object reader, nb::object writer) {
    HandshakeSlot slot(writer);
    if (!slot.admitted()) {
        close_quietly(writer);
        co_return nb::none();
    }
    std::optional<nb::python_error> failure;
    nb::object cxn;
    try {
        cxn = new_connection(self, reader, writer);
        co_await bounded(nb::cast(accept_handshake(cxn, slot.pending())), constant("HANDSHAKE_TIMEOUT"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            close_quietly(writer);
            throw;
        }
        failure.emplace(std::move(e));
    }
    if (failure) {
        // One line, not a traceback, and only so many of them.
        nb::object reason = slot.gave_way()
                                ? nb::object(nb::str("gave way to newer connections (MAX_HANDSHAKES)"))
                                : halvix::netlog::reason(*failure);
        log_failed_handshake(peer_of(writer), reason);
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
