// The layers: Runner (a worker function in N processes, fed by a full mesh of fresh pipes or by
// descriptors that exist already) and Network/NetworkRunner (one process per endpoint of
// halvix.tellvane). Everything here runs in the parent while the pipeline is laid out: pipes and
// endpoint records are made, nothing is opened, bound or connected.
//
// Every endpoint is started in its worker the same way: `start(process, forwardFromClient)`
// answers a coroutine function without arguments. The websocket endpoints have that form; the
// framed TCP and Unix endpoints get it here. A listening one hands each authenticated connection
// (a PickleCxn, also kept in the process's state["clients"] while it lasts) to
// `forwardFromClient(process, connection)`; a connecting one connects and hands its connection
// over the same way.
#include "brelline.hpp"

namespace brelline {
namespace {
using namespace nb::literals;

nb::str text(const char* s) {
    return nb::str(s);
}

bool is_nonempty_list(nb::handle value) {
    return nb::isinstance<nb::list>(value) && nb::borrow<nb::list>(value).size() > 0;
}

// Set and not empty: None, "", 0 count as absent.
bool present(nb::handle value) {
    return vk::truthy(value);
}

nb::object new_pipe(nb::handle filter) {
    return name("Pipe")("pipe"_a = name("AsyncPIPE")(), "filter"_a = filter);
}

// ---- Runner ---------------------------------------------------------------------------------

void runner_post_init(nb::handle self) {
    if (self.attr("howMany").is_none()) self.attr("howMany") = vk::attr_path("os.cpu_count")();
    nb::object read_pipes = self.attr("readPipes");
    if (is_nonempty_list(read_pipes)) self.attr("howMany") = nb::int_(nb::len(read_pipes));
}

nb::object transpose(nb::handle lists) {
    return vk::builtin("list")(vk::builtin("zip")(*nb::borrow<nb::list>(vk::builtin("list")(lists))));
}

void runner_setup_pipes(nb::handle self, nb::handle inbound_count) {
    nb::object filter = self.attr("filter");
    nb::object targets = self.attr("pipesByTarget");
    nb::object read_pipes = self.attr("readPipes");
    if (is_nonempty_list(read_pipes)) {
        for (nb::handle fd : read_pipes) {
            // Descriptor 0 tests false and would make a fresh pipe nobody writes: refuse it.
            if (!vk::truthy(fd))
                vk::raise(PyExc_ValueError, "readPipes: descriptor {} cannot be read as a pipe", fd);
            nb::object pipe =
                name("Pipe")("pipe"_a = name("AsyncPIPE")("readFromFd"_a = fd), "filter"_a = filter);
            nb::list one;
            one.append(pipe);
            targets.attr("append")(one);
        }
    } else {
        for (nb::handle worker : vk::builtin("range")(self.attr("howMany"))) {
            (void)worker;
            nb::list pipes;
            for (nb::handle source : vk::builtin("range")(inbound_count)) {
                (void)source;
                pipes.append(new_pipe(filter));
            }
            targets.attr("append")(pipes);
        }
    }
    self.attr("pipesByWorker") = transpose(targets);
}

void runner_setup(nb::handle self, nb::handle inbound_count) {
    if (is_nonempty_list(self.attr("pipesByWorker"))) return;
    self.attr("setupPipes")(inbound_count);
}

// ---- endpoints ------------------------------------------------------------------------------

nb::handle tellvane() {
    return name("tellvane");
}

// Calls the forward function with the process and a connection, awaiting it when it is a
// coroutine function.
vk::Coro hand_over(nb::object p, nb::object forward, nb::object connection) {
    if (forward.is_none()) co_return nb::none();
    nb::object answer = forward(p, connection);
    if (vk::truthy(vk::attr_path("inspect.iscoroutinefunction")(forward))) co_await answer;
    co_return nb::none();
}

// One accepted connection of a listening framed endpoint, kept in state["clients"] while it lasts.
vk::Coro serve_connection(nb::object p, nb::object forward, nb::object connection) {
    nb::object clients = p.attr("state")["clients"];
    clients.attr("append")(connection);
    vk::AtExit forget(clients.attr("remove"), connection);
    co_await hand_over(p, forward, connection);
    co_return nb::none();
}

vk::Coro listen_framed(nb::object transport, nb::object p, nb::object forward) {
    transport.attr("cb") = vk::coroutine_function(
        "serveConnection",
        [p, forward](nb::object connection) -> vk::Coro { return serve_connection(p, forward, connection); },
        nb::arg("cxn"));
    co_await transport.attr("listen")();
    co_return nb::none();
}

vk::Coro connect_framed(nb::object transport, nb::object p, nb::object forward) {
    co_await transport.attr("connect")();
    co_await hand_over(p, forward, transport.attr("cxn"));
    co_return nb::none();
}

// The start member of a framed endpoint, in the form the stage calls.
nb::object framed_start(nb::object transport, bool listening) {
    return nb::cpp_function(
        [transport, listening](nb::object p, nb::object forward) {
            return vk::coroutine_function(listening ? "listen" : "connect",
                                          [transport, listening, p, forward]() -> vk::Coro {
                                              return listening ? listen_framed(transport, p, forward)
                                                               : connect_framed(transport, p, forward);
                                          });
        },
        nb::name(listening ? "startListening" : "startConnecting"), nb::arg("p").none(),
        nb::arg("forward").none());
}

// Makes the endpoint of one description and records how its worker starts it.
void make_endpoint(nb::handle self, nb::handle c) {
    nb::object mode = c.attr("mode");
    nb::object proto = c.attr("proto");
    nb::object modes = name("NetworkMode");
    nb::object protocols = name("Server");
    const bool listen = mode.equal(modes.attr("Listen"));
    const bool connect = mode.equal(modes.attr("Connect"));
    if (!listen && !connect) vk::raise(PyExc_Exception, "Unexpected mode + proto? Got: {}", c);
    const bool python = proto.equal(protocols.attr("Python"));
    const bool websocket = proto.equal(protocols.attr("WebSocket"));
    if (listen && python && present(c.attr("host"))) {
        c.attr("cxn") =
            tellvane().attr("ServerTCP")("host"_a = c.attr("host"), "port"_a = c.attr("port"),
                                         "cb"_a = self.attr("newClientCB"), "authKey"_a = c.attr("auth"));
        nb::setattr(c, "start", framed_start(c.attr("cxn"), true));
    } else if (listen && python && present(c.attr("path"))) {
        c.attr("cxn") = tellvane().attr("ServerUnix")(
            "path"_a = c.attr("path"), "cb"_a = self.attr("newClientCB"), "authKey"_a = c.attr("auth"));
        nb::setattr(c, "start", framed_start(c.attr("cxn"), true));
    } else if (listen && websocket) {
        require(present(c.attr("host")));
        require(present(c.attr("port")));
        c.attr("cxn") =
            tellvane().attr("ServerWebSocket")("host"_a = c.attr("host"), "port"_a = c.attr("port"));
        nb::setattr(c, "start", c.attr("cxn").attr("server"));
    } else if (connect && python && present(c.attr("host"))) {
        c.attr("cxn") = tellvane().attr("ClientTCP")("host"_a = c.attr("host"), "port"_a = c.attr("port"),
                                                     "authKey"_a = c.attr("auth"));
        nb::setattr(c, "start", framed_start(c.attr("cxn"), false));
    } else if (connect && python && present(c.attr("path"))) {
        c.attr("cxn") =
            tellvane().attr("ClientUnix")("path"_a = c.attr("path"), "authKey"_a = c.attr("auth"));
        nb::setattr(c, "start", framed_start(c.attr("cxn"), false));
    } else if (connect && websocket) {
        c.attr("cxn") = tellvane().attr("ClientWebSocket")("uri"_a = c.attr("uri"));
        nb::setattr(c, "start", c.attr("cxn").attr("connect"));
    } else {
        // No endpoint of its own: whatever `cxn` already holds is started.
        nb::setattr(c, "start", c.attr("cxn").attr(listen ? "server" : "connect"));
    }
}

// ---- Network --------------------------------------------------------------------------------

void network_setup_pipes(nb::handle self, nb::handle inbound_count) {
    nb::list all;
    for (nb::handle c : self.attr("networks")) {
        nb::list pipes;
        for (nb::handle source : vk::builtin("range")(inbound_count)) {
            (void)source;
            pipes.append(new_pipe(c.attr("filter")));
        }
        c.attr("pipes") = pipes;
        all.append(pipes);
    }
    nb::list by_worker;
    for (nb::handle index : vk::builtin("range")(inbound_count)) {
        nb::list row;
        for (nb::handle pipes : all) row.append(pipes[index]);
        by_worker.append(nb::tuple(row));
    }
    self.attr("pipesByWorker") = by_worker;
}

void network_setup(nb::handle self, nb::handle inbound_count) {
    if (is_nonempty_list(self.attr("pipesByWorker"))) return;
    for (nb::handle c : self.attr("networks")) make_endpoint(self, c);
    self.attr("setupPipes")(inbound_count);
}

void network_runner_post_init(nb::handle self) {
    nb::object networks = self.attr("networks");
    require(!networks.is_none() && vk::truthy(networks), "Your NetworkRunner has no networks!");
}

}  // namespace

void define_layers(nb::module_& m) {
    nb::object runner =
        vk::Record(m, "Runner")
            .doc("A processing layer: `target` runs in `howMany` worker processes.")
            .field("target", nb::none(), {.annotation = text("Callable | None")})
            .field("howMany", nb::int_(1), {.annotation = text("int | None")})
            .field("filter", nb::none(), {.annotation = text("Callable | None")})
            .field("startup", nb::none(), {.annotation = text("Callable | None")})
            .field("readPipes", nb::none(), {.annotation = text("list[int] | None")})
            .field("pipesByWorker", nb::none(), {.annotation = text("list[list[AsyncPIPE]] | None")})
            .field_factory("pipesByTarget", vk::builtin("list"),
                           {.annotation = text("list[list[AsyncPIPE]]")})
            .method("setupPipes", &runner_setup_pipes, "inboundCount"_a.none() = 0,
                    "Create the pipes that feed this layer's workers from `inboundCount` workers before it.")
            .method("setup", &runner_setup, "inboundCount"_a.none() = 0, "Set the layer up once.")
            .post_init(&runner_post_init)
            .build();
    nb::object network =
        vk::Record(m, "Network")
            .doc("A layer of network endpoints.")
            .field("networks", nb::none(), {.annotation = text("Sequence[NetworkCxn] | None")})
            .field("pipesByWorker", nb::none(), {.annotation = text("list[list[AsyncPIPE]] | None")})
            .method(
                "newClientCB", [](nb::handle, nb::handle, nb::handle) {}, "reader"_a.none(),
                "writer"_a.none(), "Per-client callback of the framed servers: does nothing.")
            .method("setupPipes", &network_setup_pipes, "inboundCount"_a.none() = 0,
                    "Create each endpoint's inbound pipes from `inboundCount` workers before it.")
            .method("setup", &network_setup, "inboundCount"_a.none() = 0,
                    "Create each endpoint and its pipes, once.")
            .build();
    vk::Record(m, "NetworkRunner", {network, runner})
        .doc("A layer of network endpoints, one worker process each.")
        .post_init(&network_runner_post_init)
        .build();
}

}  // namespace brelline
