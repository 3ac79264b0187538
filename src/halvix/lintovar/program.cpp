// Set-up of a proxy and the stand-alone program: `run` builds one proxy from its command line,
// runs it on a fresh event loop beside a watcher of SIGINT and SIGTERM, and ends with the first
// of the two. It exits 0 after a signal (a later one changes nothing) or a fan-out that
// returned, and 1 after a failure (a listening address that cannot be bound, a proxy that
// broke), so a supervisor can tell.
// Before it ends it closes its subscribers (1001) and cuts off, after STOP_SECONDS, those that
// have not answered the close, so that ending never waits on a peer.
#include "lintovar.hpp"

#include <csignal>
#include <memory>
#include <optional>

#include <halvix/netlog.hpp>
#include <halvix/origins.hpp>

namespace lintovar {
using namespace nb::literals;
using namespace vk::literals;

namespace {

struct RunState {
    bool signalled = false;
    bool failed = false;
    nb::object proxy;  // once made
};

vk::Coro doit(std::shared_ptr<RunState> state, nb::object host, nb::object port, nb::object upstream) {
    try {
        nb::object server = module().attr("Server")(upstream);
        nb::object proxy =
            module().attr("Lintovar")("listen"_a = nb::make_tuple(host, port), "server"_a = server);
        state->proxy = proxy;
        co_await proxy.attr("setup")();
        co_await proxy.attr("proxy")();
    } catch (nb::python_error& e) {
        vk::log::exception(e, "Failure?");
        if (!state->signalled) state->failed = true;
    }
    co_return nb::none();
}

vk::Coro clean_quit(std::shared_ptr<RunState> state) {
    nb::object loop = asyncio().attr("get_event_loop")();
    nb::object done = loop.attr("create_future")();
    // Only the first signal resolves the future; a later one during the shutdown finds it
    // done (or cancelled) and does nothing.
    nb::object on_signal = nb::cpp_function(
        [state, done](nb::handle) {
            state->signalled = true;
            if (!vk::truthy(done.attr("done")())) done.attr("set_result")(nb::none());
        },
        nb::arg("value").none());
    loop.attr("add_signal_handler")(static_cast<int>(SIGTERM), on_signal, nb::none());
    loop.attr("add_signal_handler")(static_cast<int>(SIGINT), on_signal, nb::none());
    co_await done;
    // From the first signal on, the program only ends: a later one changes nothing, during the
    // shutdown or after it (closing the loop would give the signals back their defaults, and a
    // second SIGTERM would then end the program by the signal instead of with 0).
    nb::handle signal = vk::import("signal");
    for (const int number : {SIGTERM, SIGINT}) {
        loop.attr("remove_signal_handler")(number);
        signal.attr("signal")(number, signal.attr("SIG_IGN"));
    }
    vk::log::warning("Exiting due to user signal...");
    co_return nb::none();
}

// Whether the listening server and its connections' handlers end within STOP_SECONDS.
vk::Coro closed_within(nb::object server) {
    try {
        const double wait = *vk::seconds_setting("STOP_SECONDS");  // before the coroutine it bounds
        co_await asyncio().attr("wait_for")(server.attr("wait_closed")(), wait);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        co_return nb::bool_(false);
    }
    co_return nb::bool_(true);
}

// Closes the listening server and every subscriber (going away, 1001); the subscribers that
// have not answered the close within STOP_SECONDS are cut off.
vk::Coro stop_listening(nb::object server) {
    server.attr("close")();
    if (vk::truthy(co_await closed_within(server))) co_return nb::none();
    const nb::object connections = server.attr("websockets");
    for (nb::handle ws : nb::list(connections)) {
        const nb::object transport = nb::getattr(ws, "transport", nb::none());
        if (!transport.is_none()) transport.attr("abort")();
    }
    if (!vk::truthy(co_await closed_within(server)))
        vk::log::warning("Some subscribers' handlers had not ended when the proxy stopped");
    co_return nb::none();
}

vk::Coro run_both(std::shared_ptr<RunState> state, nb::object host, nb::object port, nb::object upstream) {
    vk::seconds_setting("STOP_SECONDS");  // refused before the proxy starts, not as it stops
    vk::texts_setting("ALLOWED_ORIGINS", "origins");
    nb::object loop = asyncio().attr("get_running_loop")();
    nb::object proxying = loop.attr("create_task")(doit(state, host, port, upstream));
    nb::object watching = loop.attr("create_task")(clean_quit(state));
    co_await asyncio().attr("wait")(nb::make_tuple(proxying, watching),
                                    "return_when"_a = asyncio().attr("FIRST_COMPLETED"));
    // A watcher that could not hook the signals ends the program as a failure.
    if (vk::truthy(watching.attr("done")()) && !vk::truthy(watching.attr("cancelled")())) {
        nb::object error = watching.attr("exception")();
        if (!error.is_none()) {
            vk::log::exception(error, "Failure?");
            state->failed = true;
        }
    }
    const nb::object listening =
        state->proxy.is_valid() ? nb::getattr(state->proxy, "downstream", nb::none()) : nb::none();
    if (!listening.is_none()) co_await stop_listening(listening);
    co_return nb::none();
}

void run_program(nb::object host, nb::object port, nb::object upstream) {
    auto state = std::make_shared<RunState>();
    bool failed = false;
    try {
        asyncio().attr("run")(run_both(state, host, port, upstream));
    } catch (nb::python_error& e) {
        vk::log::exception(e, "Error?");
        failed = true;
    }
    // The signal handler keeps the state too, and may outlive the interpreter.
    state->proxy.reset();
    if (!failed && !state->failed) return;
    nb::object context = vk::import("click").attr("get_current_context")("silent"_a = true);
    if (!context.is_none()) context.attr("exit")(1);
}

// The port the listening server's first socket was given.
nb::object bound_port(nb::handle server) {
    return server.attr("sockets")[0].attr("getsockname")()[1];
}

// The browser origins the listening server lets in: ALLOWED_ORIGINS, or the loopback origins of
// its own port (and of its host, when it listens on one address).
nb::object allowed_origins(nb::handle self) {
    return halvix::origins::allowed(vk::texts_setting("ALLOWED_ORIGINS", "origins"), self.attr("listen")[0],
                                    bound_port(self.attr("downstream")));
}

// Before the opening handshake: a browser page of an origin not allowed gets 403, a request
// with more than one Origin 400; a client that sends none (no browser page can) passes.
vk::Coro screen(nb::object self, nb::object headers) {
    try {
        co_return halvix::origins::refusal(headers, allowed_origins(self), "subscriber");
    } catch (vk::SettingRefusal& e) {
        co_return halvix::origins::misconfigured(e, "subscriber");
    }
}

// One subscriber's session. A session that ends with an error (a malformed request) is one
// warning line instead of the listening server's traceback, and its connection then closes with
// 1011, as the server closes it after a failed handler.
vk::Coro serve_subscriber(nb::object self, nb::object ws, nb::object path) {
    std::optional<nb::python_error> failure;
    try {
        co_await self.attr("subscribe")(ws, path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception) || vk::is_cancellation(e)) throw;
        failure.emplace(std::move(e));
    }
    if (!failure) co_return nb::none();
    vk::log::warning("Subscriber {} ended: {}",
                     halvix::netlog::address(nb::getattr(ws, "remote_address", nb::none())),
                     halvix::netlog::reason(*failure));
    co_await ws.attr("close")(1011);
    co_return nb::none();
}

}  // namespace

vk::Coro setup(nb::object self) {
    nb::object listen = self.attr("listen");
    nb::object host = listen[0];
    nb::object port = listen[1];
    // A port the system picks (0, or none) is said once it is bound, so that whoever started the
    // proxy learns where to connect; a given port is said before, so a bind that fails follows it.
    const bool picked = port.is_none() || port.equal(nb::int_(0));
    if (!picked) vk::log::info("Listening on [{}]:{}", host, port);
    // Called with the connection alone (the library's current handler form); the session gets the
    // request path beside it, as before.
    nb::object handler = vk::coroutine_function(
        "subscribe", [self](nb::object ws) { return serve_subscriber(self, ws, ws.attr("path")); },
        "ws"_a.none());
    nb::object screening = vk::coroutine_function(
        "screen", [self](nb::object, nb::object headers) { return screen(self, headers); }, "path"_a.none(),
        "headers"_a.none());
    nb::object server = co_await vk::import("websockets")
                            .attr("serve")(handler, host, port, "process_request"_a = screening,
                                           "create_protocol"_a = door_protocol_factory(self));
    self.attr("downstream") = server;
    if (picked) vk::log::info("Listening on [{}]:{}", host, bound_port(server));
    co_await self.attr("connectUpstream")();
    co_return nb::none();
}

void define_program(nb::module_& m) {
    constexpr const char* help = "Simple helper to run a proxy interactively.";
    nb::handle click = vk::import("click");
    nb::object callback =
        nb::cpp_function(&run_program, nb::name("run"), nb::scope(m), "listen_host"_a.none(),
                         "listen_port"_a.none(), "upstream_websocket"_a.none(), help);
    nb::list params;
    params.append(
        click.attr("Argument")(nb::make_tuple(nb::str("listen_host")), "default"_a = nb::str("127.0.0.1")));
    params.append(click.attr("Argument")(nb::make_tuple(nb::str("listen_port")), "default"_a = 6222));
    params.append(click.attr("Argument")(nb::make_tuple(nb::str("upstream_websocket")),
                                         "default"_a = nb::str("ws://127.0.0.1:4442")));
    m.attr("run") =
        click.attr("Command")("run", "callback"_a = callback, "params"_a = params, "help"_a = help);
}

}  // namespace lintovar
