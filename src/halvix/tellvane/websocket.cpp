// Websocket server and client. They exchange plain websocket messages, without frames or the
// handshake: the server speaks to web peers and authenticates nobody, so bind it to loopback
// unless something in front of it does the checking. It lets in browser pages of its own
// loopback origins only (WEBSOCKET_ALLOWED_ORIGINS widens that), and bounds what it holds across
// its connections: how many it serves (WEBSOCKET_MAX_CONNECTIONS), and the bytes they hold
// (WEBSOCKET_MAX_QUEUED_BYTES): what each connection actually holds is counted as it arrives
// (messages not yet forwarded, default replies not yet sent), beside a reservation for its
// buffers. A full server lets a connection that has sent nothing for WEBSOCKET_IDLE_SECONDS give
// way to a newcomer, and one past the bytes budget closes the connection holding the most. Before
// their opening handshake, connections stand in the door of halvix.door (WEBSOCKET_MAX_UNFINISHED
// and the rest), so that none of them holds what a served connection needs.
#include "tellvane.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include <halvix/origins.hpp>

namespace tellvane {
using namespace nb::literals;

namespace {

// The client's options. The client reaches a peer its owner chose and takes messages of any
// size from it; the server hears from anyone who can connect, so its bounds are settings.
nb::dict session_options() {
    nb::dict options;
    options["ping_interval"] = 10;
    options["ping_timeout"] = 300;
    options["max_size"] = nb::none();
    options["max_queue"] = nb::none();
    options["close_timeout"] = 1;
    options["read_limit"] = 16777216;
    return options;
}

// The server's per-connection bounds, read when it starts and as each connection arrives.
struct ConnectionBounds {
    std::optional<long long> max_size;
    std::optional<long long> max_queue;
    long long read_limit = 0;
};

ConnectionBounds connection_bounds() {
    return {
        .max_size = vk::bound_setting("WEBSOCKET_MAX_SIZE", {.none = true}),
        .max_queue = vk::bound_setting("WEBSOCKET_MAX_QUEUE", {.least = 1, .none = true}),
        .read_limit = *vk::bound_setting("WEBSOCKET_READ_LIMIT", {.least = 1}),
    };
}

nb::dict server_options(const ConnectionBounds& bounds) {
    nb::dict options = session_options();
    options["max_size"] = bounds.max_size ? nb::object(nb::int_(*bounds.max_size)) : nb::none();
    options["max_queue"] = bounds.max_queue ? nb::object(nb::int_(*bounds.max_queue)) : nb::none();
    options["read_limit"] = bounds.read_limit;
    return options;
}

using Clock = std::chrono::steady_clock;

// What one connection holds: the messages it received that are not yet forwarded (queued, or
// being forwarded), and the default replies not yet sent, in bytes (a text counts its
// characters). Beside them every connection is reserved what its buffers take before a message
// is whole: its read buffer (up to twice the read limit, when the reader pauses the socket) and
// one message being put together.
struct Held {
    nb::object websocket;
    long long messages = 0;
    long long replies = 0;
    Clock::time_point last_message = Clock::now();
    bool leaving = false;  // closed by the server: no longer counted
};
using HeldPtr = std::shared_ptr<Held>;

// The connections being served by one server.
struct ServerLoad {
    std::list<HeldPtr> connections;
};

// Every connection being served, by its websocket, for the accounting of its messages and
// replies. Never destroyed: it may hold Python objects when the interpreter ends.
std::unordered_map<PyObject*, std::pair<HeldPtr, std::shared_ptr<ServerLoad>>>& served() {
    static auto* all = new std::unordered_map<PyObject*, std::pair<HeldPtr, std::shared_ptr<ServerLoad>>>();
    return *all;
}

long long reserved_per_connection() {
    const ConnectionBounds bounds = connection_bounds();
    return 2 * bounds.read_limit + bounds.max_size.value_or(0);
}

struct LoadNow {
    long long connections = 0;
    long long bytes = 0;
};

LoadNow load_now(const ServerLoad& load) {
    const long long reserve = reserved_per_connection();
    LoadNow now;
    for (const HeldPtr& held : load.connections) {
        if (held->leaving) continue;
        ++now.connections;
        now.bytes += reserve + held->messages + held->replies;
    }
    return now;
}

// Whether a newcomer finds no room: WEBSOCKET_MAX_CONNECTIONS served, or the bytes held and
// reserved past WEBSOCKET_MAX_QUEUED_BYTES with its own reservation.
bool full(const ServerLoad& load) {
    const std::optional<long long> most = vk::bound_setting("WEBSOCKET_MAX_CONNECTIONS", {.none = true});
    const std::optional<long long> budget = vk::bound_setting("WEBSOCKET_MAX_QUEUED_BYTES", {.none = true});
    const LoadNow now = load_now(load);
    if (most && now.connections >= *most) return true;
    return budget && now.bytes + reserved_per_connection() > *budget;
}

// Closes a connection the server no longer serves; its handler then ends as for any lost
// connection (a close error, then the removal), through the same steps and log lines.
void close_held(const HeldPtr& held, const char* why) {
    held->leaving = true;
    vk::cleanup(held->websocket, [&] { held->websocket.attr("fail_connection")(1013, why); });
}

// A full server lets the connection that has sent nothing for longest give way to a newcomer,
// once that silence has lasted WEBSOCKET_IDLE_SECONDS (None: never); answered pings are not
// messages. Whether there is room now.
bool make_room(ServerLoad& load) {
    const std::optional<double> idle = vk::seconds_setting("WEBSOCKET_IDLE_SECONDS", {.none = true});
    while (full(load)) {
        if (!idle) return false;
        const auto now = Clock::now();
        HeldPtr quietest;
        for (const HeldPtr& held : load.connections) {
            if (held->leaving || now - held->last_message < std::chrono::duration<double>(*idle)) continue;
            if (!quietest || held->last_message < quietest->last_message) quietest = held;
        }
        if (!quietest) return false;
        close_held(quietest, "idle connection gave way to a newcomer (WEBSOCKET_IDLE_SECONDS)");
    }
    return true;
}

// After bytes came to be held: past WEBSOCKET_MAX_QUEUED_BYTES, the connection holding the most
// is closed (its queued messages and replies are let go with it).
void enforce_budget(ServerLoad& load) {
    const std::optional<long long> budget = vk::bound_setting("WEBSOCKET_MAX_QUEUED_BYTES", {.none = true});
    if (!budget) return;
    while (load_now(load).bytes > *budget) {
        HeldPtr biggest;
        for (const HeldPtr& held : load.connections) {
            if (held->leaving) continue;
            if (!biggest || held->messages + held->replies > biggest->messages + biggest->replies)
                biggest = held;
        }
        if (!biggest) return;
        close_held(biggest, "holding too much unread or unsent (WEBSOCKET_MAX_QUEUED_BYTES)");
    }
}

// What a message or a reply weighs against the budget.
long long weight(nb::handle data) {
    if (nb::isinstance<nb::bytes>(data) || nb::isinstance<nb::str>(data)) return nb::len(data);
    return 0;
}

// Each reply waiting in a task of its own also holds the task, its coroutine, its frame in the
// transport's buffer and its place in the queue for the drain: about 3 KiB (measured) beside
// its text.
constexpr long long kReplyTask = 3072;

// The server's connection: the library's, whose every received message is accounted as it
// arrives (before it waits for room in the queue).
vk::Coro read_message_held(nb::object self) {
    static const nb::handle base =
        nb::object(
            vk::import("websockets.legacy.server").attr("WebSocketServerProtocol").attr("read_message"))
            .release();
    nb::object message = co_await base(self);
    if (message.is_none()) co_return message;
    const auto found = served().find(self.ptr());
    if (found != served().end()) {
        const auto& [held, load] = found->second;
        held->messages += weight(message);
        held->last_message = Clock::now();
        enforce_budget(*load);
    }
    co_return message;
}

nb::handle held_protocol() {
    static nb::handle type = [] {
        nb::dict ns;
        ns["__module__"] = module().attr("__name__");
        ns["__doc__"] =
            nb::str("The websocket server's connection, its received messages accounted as they arrive.");
        nb::object cls = vk::builtin("type")(
            "HeldServerProtocol",
            nb::make_tuple(vk::import("websockets.legacy.server").attr("WebSocketServerProtocol")), ns);
        // Made without the class as its scope: nanobind would take the inherited method for an
        // overload of its own.
        nb::setattr(cls, "read_message",
                    vk::mark_coroutine_function(
                        nb::cpp_function(&read_message_held, nb::name("read_message"), nb::is_method())));
        return cls.release();
    }();
    return type;
}

// Reads the server-wide bounds once as the server starts, so that one it cannot use is refused
// to whoever starts it (they are read again as each connection arrives).
void check_server_bounds() {
    vk::bound_setting("WEBSOCKET_MAX_CONNECTIONS", {.none = true});
    vk::bound_setting("WEBSOCKET_MAX_QUEUED_BYTES", {.none = true});
    vk::seconds_setting("WEBSOCKET_IDLE_SECONDS", {.none = true});
    vk::texts_setting("WEBSOCKET_ALLOWED_ORIGINS", "origins");
}

// Before the opening handshake: a browser page of another origin gets 403, and a server that
// serves all it may gets 503 (unless an idle connection gives way). A setting it cannot use
// (changed since the server started) refuses the request by name, with 500.
nb::object screen_request(nb::handle self, ServerLoad& load, nb::handle headers) {
    try {
        nb::object refused = halvix::origins::refusal(
            headers,
            halvix::origins::allowed(vk::texts_setting("WEBSOCKET_ALLOWED_ORIGINS", "origins"),
                                     self.attr("host"), self.attr("port")),
            "websocket client");
        if (!refused.is_none()) return refused;
        if (make_room(load)) return nb::none();
    } catch (vk::SettingRefusal& e) {
        return halvix::origins::misconfigured(e, "websocket client");
    }
    return nb::make_tuple(vk::import("http").attr("HTTPStatus").attr("SERVICE_UNAVAILABLE"), nb::list(),
                          nb::bytes("Server full, try again later\n"));
}

nb::handle websockets() {
    return vk::import("websockets");
}

// Replies still being sent: the loop holds tasks weakly, so they are kept here until done.
nb::handle pending_replies() {
    static nb::handle replies = nb::set().release();
    return replies;
}

// A reply's task is done: it is let go, and a send that failed (its connection closed meanwhile)
// is taken as seen, so that it is not reported when the task is collected.
void reply_done(nb::handle task) {
    pending_replies().attr("discard")(task);
    if (!vk::truthy(task.attr("cancelled")())) task.attr("exception")();
}

// A reply to a connection of the server: written once its send buffer has room. A client that
// reads nothing would otherwise have every reply written into the transport's buffer at once,
// and asyncio's transport sums that buffer afresh at each write. The waits are taken in the order
// of the replies (the connection's drain lock), so the replies are written in order.
vk::Coro send_when_room(nb::object websocket, nb::object reply) {
    co_await websocket.attr("drain")();
    co_await websocket.attr("send")(reply);
    co_return nb::none();
}

// Each reply goes out from a task of its own, in the order of the messages; the callback never
// waits. On a connection of the server its bytes count as the connection's until sent.
void default_echo(nb::handle, nb::handle msg, nb::handle websocket) {
    nb::object head = msg[nb::slice(nb::none(), nb::int_(64), nb::none())];
    nb::object reply = nb::str("Default reply: ") + head;
    const auto found = served().find(websocket.ptr());
    nb::object sending = found == served().end() ? websocket.attr("send")(reply)
                                                 : nb::cast(send_when_room(nb::borrow(websocket), reply));
    nb::object task = asyncio().attr("create_task")(sending);
    pending_replies().attr("add")(task);
    static const nb::handle done = nb::cpp_function(&reply_done, nb::name("reply_done")).release();
    task.attr("add_done_callback")(done);
    if (found == served().end()) return;
    const auto& [held, load] = found->second;
    const long long size = weight(reply) + kReplyTask;
    held->replies += size;
    task.attr("add_done_callback")(nb::cpp_function(
        [weak = std::weak_ptr<Held>(held), size](nb::handle) {
            if (const HeldPtr alive = weak.lock()) alive->replies -= size;
        },
        nb::arg("task")));
    enforce_budget(*load);
}

// A coroutine function made inside an operation, named as Python names a nested function.
nb::object nested(nb::object fn, const char* qualname) {
    fn.attr("__qualname__") = nb::str(qualname);
    fn.attr("__module__") = module().attr("__name__");
    return fn;
}

// ---- server ---------------------------------------------------------------------------------

void server_post_init(nb::handle self) {
    require(vk::truthy(self.attr("host")));
    require(vk::truthy(self.attr("port")));
    self.attr("server") = self.attr("becomeWebSocket");
}

// Forwards every message of one client to `forward`, then drops the client from the map.
vk::Coro serve_client(nb::object state, nb::object sstate, nb::object forward, nb::object websocket,
                      std::shared_ptr<ServerLoad> load) {
    // Opening handshakes that passed the screen together may take the server past its bound.
    if (!make_room(*load)) {
        co_await websocket.attr("close")(1013, "server full, try again later");
        co_return nb::none();
    }
    const auto held = std::make_shared<Held>();
    held->websocket = websocket;
    load->connections.push_back(held);
    served()[websocket.ptr()] = {held, load};
    struct Leave {
        ServerLoad& load;
        HeldPtr held;
        ~Leave() {
            if (vk::finalizing()) return;
            served().erase(held->websocket.ptr());
            load.connections.remove(held);
            held->websocket = nb::object();
        }
    } leave{*load, held};
    nb::object clients = sstate["clients"];
    clients[websocket] = nb::none();
    const Py_ssize_t arg_count =
        nb::len(nb::object(vk::import("inspect").attr("signature")(forward).attr("parameters")));
    const bool is_async = vk::truthy(asyncio().attr("iscoroutinefunction")(forward));

    std::exception_ptr failure;
    try {
        if (arg_count != 2 && arg_count != 3) {
            vk::raise(PyExc_Exception, is_async ? "Async Callback must take 2 or 3 arguments!"
                                                : "Callback must take 2 or 3 arguments!");
        }
        nb::object messages = websocket.attr("__aiter__")();
        for (;;) {
            const std::optional<nb::object> next = co_await vk::anext(messages);
            if (!next) break;
            const nb::object msg = *next;
            nb::object answer = arg_count == 3 ? forward(state, msg, websocket) : forward(state, msg);
            if (is_async) co_await answer;
            held->messages -= std::min(weight(msg), held->messages);
        }
        vk::log::info("FAILED FORWARD!");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        nb::python_error error = vk::python_error_from(failure);
        if (error.matches(websockets().attr("ConnectionClosed"))) {
            vk::log::warning("[{} :: {}] WebSocket Client Closed Connection: {}",
                             websocket.attr("local_address"), websocket.attr("remote_address"),
                             error.value());
        } else {
            vk::log::exception(error, "Exception while handling client message?");
        }
    }
    vk::log::warning("[{} :: {}] Removing websocket client...", websocket.attr("local_address"),
                     websocket.attr("remote_address"));
    nb::del(clients[websocket]);
    co_return nb::none();
}

nb::object become_websocket(nb::object self, nb::object state, nb::object forward) {
    nb::object inner = state.attr("state");
    nb::object sstate;
    if (nb::isinstance<nb::dict>(inner)) {
        sstate = inner;
    } else {
        sstate = nb::dict();
        inner.attr("state") = sstate;
    }
    if (vk::contains(sstate, nb::str("clients"))) {
        sstate["clients"].attr("clear")();
    } else {
        sstate["clients"] = nb::dict();
    }
    if (!vk::truthy(forward)) forward = module().attr("defaultWebSocketEchoCallback");
    vk::log::info("Server websocket using client handler: {}", forward);

    auto load = std::make_shared<ServerLoad>();
    nb::object handler =
        nested(vk::coroutine_function(
                   "customOnConnectCallback",
                   [state, sstate, forward, load](nb::object websocket, nb::object) -> vk::Coro {
                       return serve_client(state, sstate, forward, std::move(websocket), load);
                   },
                   nb::arg("websocket"), nb::arg("path").none() = nb::none()),
               "ServerWebSocket.becomeWebSocket.<locals>.customOnConnectCallback");
    nb::object wrapped = vk::log::logger().attr("catch")(handler);
    nb::object screening = vk::coroutine_function(
        "screen",
        [self, load](nb::object, nb::object headers) -> vk::Coro {
            return [](nb::object self, std::shared_ptr<ServerLoad> load, nb::object headers) -> vk::Coro {
                co_return screen_request(self, *load, headers);
            }(self, load, std::move(headers));
        },
        nb::arg("path").none(), nb::arg("headers").none());
    return nested(vk::coroutine_function(
                      "doWebSocket",
                      [wrapped, screening, self]() -> vk::Coro {
                          return [](nb::object wrapped, nb::object screening, nb::object self) -> vk::Coro {
                              nb::dict options = server_options(connection_bounds());
                              check_server_bounds();
                              options["process_request"] = screening;
                              // Before its handshake a connection stands in the door's doorway
                              // (halvix.door); once served, the bounds above hold it.
                              nb::object door =
                                  vk::import("halvix.door")
                                      .attr("Door")(module().attr("__name__"), "prefix"_a = "WEBSOCKET_",
                                                    "what"_a = "websocket server", "serves"_a = false);
                              door.attr("check")();
                              options["create_protocol"] = door.attr("protocol")(held_protocol());
                              nb::object server = co_await websockets().attr("serve")(
                                  wrapped, self.attr("host"), self.attr("port"), **options);
                              co_return server;
                          }(wrapped, screening, self);
                      }),
                  "ServerWebSocket.becomeWebSocket.<locals>.doWebSocket");
}

// ---- client ---------------------------------------------------------------------------------

enum class Outcome { Done, Again, Pause };

// One session: open, hand it to the worker, close. Done when the worker answered True.
vk::Coro run_session(nb::object uri, nb::object state, nb::object worker) {
    nb::object context = websockets().attr("connect")(uri, **session_options());
    nb::object websocket = co_await context.attr("__aenter__")();
    std::exception_ptr failure;
    bool done = false;
    try {
        vk::log::info("Connected to: {}", uri);
        nb::object result = co_await worker(state, websocket);
        if (result.is(nb::bool_(true))) {
            vk::log::warning("[{} :: {}] Returning from websocket worker...", websocket.attr("local_address"),
                             websocket.attr("remote_address"));
            done = true;
        } else {
            vk::log::info("Failed worker? {}", worker);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        nb::python_error error = vk::python_error_from(failure);
        co_await context.attr("__aexit__")(error.type(), error.value(), error.traceback());
        std::rethrow_exception(failure);
    }
    co_await context.attr("__aexit__")(nb::none(), nb::none(), nb::none());
    co_return nb::bool_(done);
}

vk::Coro become_websocket_client(nb::object self, nb::object state, nb::object worker) {
    for (;;) {
        nb::object uri = self.attr("uri");
        std::exception_ptr failure;
        try {
            vk::log::info("Connecting to: {}", uri);
            std::optional<nb::python_error> session_failure;
            try {
                nb::object done = co_await run_session(uri, state, worker);
                if (vk::truthy(done)) co_return nb::none();
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_TimeoutError) && !e.matches(websockets().attr("ConnectionClosed")))
                    throw;
                session_failure.emplace(std::move(e));
            }
            if (session_failure) {
                vk::log::error("WS error: {}", session_failure->value());
                co_await vk::sleep(0.1);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        nb::python_error error = vk::python_error_from(failure);
        if (error.matches(vk::import("socket").attr("gaierror"))) {
            vk::log::error("Socket error: {}", error.value());
            co_await vk::sleep(0.1);
        } else if (error.matches(PyExc_ConnectionRefusedError)) {
            vk::log::error("Connection refused for {}", uri);
            co_await vk::sleep(0.1);
        } else if (error.matches(PyExc_KeyboardInterrupt)) {
            vk::import("sys").attr("exit")(-1);
        } else if (error.matches(PyExc_Exception)) {
            vk::log::exception(error, "Websocket session exception!");
            // A failure that recurs before any wait would otherwise keep the loop busy.
            co_await vk::sleep(0);
        } else {
            std::rethrow_exception(failure);
        }
    }
}

void client_post_init(nb::handle self) {
    require(!self.attr("uri").is_none());
    nb::object owner = vk::import("weakref").attr("ref")(self);
    self.attr("connect") = nb::cpp_function(
        [owner](nb::object p, nb::object worker) {
            nb::object client = owner();
            return nested(
                vk::coroutine_function(
                    "doWebSocket",
                    [client, p, worker]() -> vk::Coro {
                        return [](nb::object client, nb::object p, nb::object worker) -> vk::Coro {
                            nb::object answer = co_await client.attr("becomeWebSocketClient")(p, worker);
                            co_return answer;
                        }(client, p, worker);
                    }),
                "ClientWebSocket.__post_init__.<locals>.becomeWebSocketClient.<locals>.doWebSocket");
        },
        nb::name("becomeWebSocketClient"), nb::arg("p").none(), nb::arg("worker").none());
}

}  // namespace

void define_websocket_server(nb::module_& m, nb::handle server) {
    auto text = [](const char* s) { return nb::str(s); };
    nb::object echo =
        nb::cpp_function(&default_echo, nb::name("defaultWebSocketEchoCallback"), nb::scope(m),
                         nb::arg("state").none(), nb::arg("msg").none(), nb::arg("websocket").none(),
                         "Answer a text message with \"Default reply: \" and its first 64 characters.");
    m.attr("defaultWebSocketEchoCallback") = echo;
    vk::Record(m, "ServerWebSocket", {server})
        .field("host", nb::none(), {.annotation = text("str | None")})
        .field("port", nb::none(), {.annotation = text("int | None")})
        .field("server", nb::none(), {.annotation = text("Any")})
        .post_init(&server_post_init)
        .method("becomeWebSocket", &become_websocket, nb::arg("state").none() = nb::none(),
                nb::arg("forward").none() = echo, "Set up the websocket server with a message handler.")
        .build();
}

void define_websocket_client(nb::module_& m, nb::handle client) {
    auto text = [](const char* s) { return nb::str(s); };
    vk::Record(m, "ClientWebSocket", {client})
        .field("uri", nb::none(), {.annotation = text("str | None")})
        .post_init(&client_post_init)
        .coroutine("becomeWebSocketClient", &become_websocket_client, nb::arg("state").none(),
                   nb::arg("worker").none(), "Connect to server.")
        .build();
}

}  // namespace tellvane
