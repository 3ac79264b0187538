// Websocket server and client. They exchange plain websocket messages, without frames or the
// handshake: the server speaks to web peers and authenticates nobody, so bind it to loopback
// unless something in front of it does the checking. It lets in browser pages of its own
// loopback origins only (WEBSOCKET_ALLOWED_ORIGINS widens that), and bounds what it holds across
// its connections: how many it serves, and so the bytes they can have queued.
#include "tellvane.hpp"

#include <algorithm>
#include <memory>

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

nb::dict server_options() {
    nb::dict options = session_options();
    options["max_size"] = constant("WEBSOCKET_MAX_SIZE");
    options["max_queue"] = constant("WEBSOCKET_MAX_QUEUE");
    options["read_limit"] = constant("WEBSOCKET_READ_LIMIT");
    return options;
}

// What one running server holds: its connections being served.
struct ServerLoad {
    Py_ssize_t connections = 0;
};

// The most bytes one connection can hold in received messages: the read buffer, the messages
// queued for the handler, one more being completed, and the one being forwarded. Nothing when
// the messages are not bounded.
std::optional<Py_ssize_t> bytes_per_connection() {
    const nb::object size = constant("WEBSOCKET_MAX_SIZE");
    const nb::object queue = constant("WEBSOCKET_MAX_QUEUE");
    if (size.is_none() || queue.is_none()) return std::nullopt;
    return nb::cast<Py_ssize_t>(constant("WEBSOCKET_READ_LIMIT")) +
           (nb::cast<Py_ssize_t>(queue) + 2) * nb::cast<Py_ssize_t>(size);
}

// How many connections one server serves at once: WEBSOCKET_MAX_CONNECTIONS, and no more than
// fit into WEBSOCKET_MAX_QUEUED_BYTES at the most each can hold. Nothing: no bound.
std::optional<Py_ssize_t> connection_bound() {
    std::optional<Py_ssize_t> bound;
    if (const nb::object most = constant("WEBSOCKET_MAX_CONNECTIONS"); !most.is_none())
        bound = nb::cast<Py_ssize_t>(most);
    const nb::object budget = constant("WEBSOCKET_MAX_QUEUED_BYTES");
    const std::optional<Py_ssize_t> each = bytes_per_connection();
    if (!budget.is_none() && each && *each > 0) {
        const Py_ssize_t fit = nb::cast<Py_ssize_t>(budget) / *each;
        bound = bound ? std::min(*bound, fit) : fit;
    }
    return bound;
}

bool full(const ServerLoad& load) {
    const std::optional<Py_ssize_t> bound = connection_bound();
    return bound && load.connections >= *bound;
}

// Before the opening handshake: a browser page of another origin gets 403, and a server that
// serves all it may gets 503.
nb::object screen_request(nb::handle self, const ServerLoad& load, nb::handle headers) {
    nb::object refused = halvix::origins::refusal(
        headers,
        halvix::origins::allowed(constant("WEBSOCKET_ALLOWED_ORIGINS"), self.attr("host"), self.attr("port")),
        "websocket client");
    if (!refused.is_none()) return refused;
    if (!full(load)) return nb::none();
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

void default_echo(nb::handle, nb::handle msg, nb::handle websocket) {
    nb::object head = msg[nb::slice(nb::none(), nb::int_(64), nb::none())];
    nb::object reply = nb::str("Default reply: ") + head;
    nb::object task = asyncio().attr("create_task")(websocket.attr("send")(reply));
    pending_replies().attr("add")(task);
    task.attr("add_done_callback")(pending_replies().attr("discard"));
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
    if (full(*load)) {
        co_await websocket.attr("close")(1013, "server full, try again later");
        co_return nb::none();
    }
    ++load->connections;
    struct Leave {
        ServerLoad& load;
        ~Leave() { --load.connections; }
    } leave{*load};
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
                              nb::dict options = server_options();
                              options["process_request"] = screening;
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
