// Brelline and its layout: each layer is set up once, sized by the worker count of the layer
// before it, and one Process record per worker is appended to processMap in topology order.
// A layout that fails is logged and raised: a half-built pipeline is no pipeline to start.
#include "brelline.hpp"

namespace brelline {
namespace {
using namespace nb::literals;

bool is_a(nb::handle value, const char* type) {
    return nb::isinstance(value, name(type));
}

// Joins layer and worker index with a dot, both counted from 0: the third worker of the second
// layer is "1.2".
nb::object worker_id(Py_ssize_t layer, Py_ssize_t worker) {
    return vk::pystr(std::to_string(layer) + "." + std::to_string(worker));
}

// Looks one layer ahead: the current layer's worker count sizes the next layer, whose pipes then
// serve as the current workers' outbound. With two networks followed by a Runner of three, the
// Runner's setup gets 2, and the records come out as 0.0, 0.1, 1.0, 1.1, 1.2. Records are appended
// without clearing processMap, so a second call would add to those already there.
void setup_topology(nb::handle self) {
    nb::object topology = self.attr("topology");
    nb::object process_map = self.attr("processMap");
    const Py_ssize_t layers = nb::len(topology);
    for (Py_ssize_t i = 0; i < layers; ++i) {
        nb::object layer = topology[nb::int_(i)];
        nb::object count;
        if (is_a(layer, "Network")) {
            count = nb::int_(nb::len(nb::object(layer.attr("networks"))));
        } else {
            // A layer that is neither a Network nor a Runner is refused here, before its worker
            // count is read.
            require(is_a(layer, "Runner"));
            count = layer.attr("howMany");
        }
        nb::object next = i + 1 < layers ? nb::object(topology[nb::int_(i + 1)]) : nb::none();
        // Only the first layer is set up without a count. Each later one was set up as `next` in
        // the round before, so its own pipes exist by the time its records are built.
        if (i == 0) layer.attr("setup")();
        if (!next.is_none()) next.attr("setup")(count);
        // Reads pipesByWorker, so it must run after the next layer's setup. The last layer gets an
        // empty list, which the stage treats as no outbound; a server there may therefore still
        // have inbound pipes.
        auto outbound_of = [&](nb::handle worker) -> nb::object {
            if (next.is_none()) return nb::list();
            return next.attr("pipesByWorker")[worker];
        };
        if (is_a(layer, "NetworkRunner")) {
            Py_ssize_t k = 0;
            for (nb::handle c : layer.attr("networks")) {
                nb::object outbound = outbound_of(nb::int_(k));
                vk::log::info("[{} :: {}] Next pipes for network: {}", i, k, outbound);
                process_map.attr("append")(name("Process")(
                    "id"_a = worker_id(i, k), "mode"_a = c.attr("mode"), "server"_a = c.attr("start"),
                    "forwardFromInternal"_a = c.attr("forwardFromInternal"),
                    "forwardFromClient"_a = c.attr("forwardFromClient"), "inbound"_a = c.attr("pipes"),
                    "outbound"_a = outbound, "startup"_a = c.attr("startup")));
                ++k;
            }
        } else if (is_a(layer, "Runner")) {
            nb::object how_many = layer.attr("howMany");
            vk::log::info("Creating {} workers!", how_many);
            Py_ssize_t w = 0;
            // `worker` is the Python integer used to look up pipes, while `w` counts the same
            // steps for the id and the log.
            for (nb::handle worker : vk::builtin("range")(how_many)) {
                nb::object inbound = layer.attr("pipesByTarget")[worker];
                nb::object outbound = outbound_of(worker);
                vk::log::info("[{}.{}] Populating inbound outbound: {} \u2014\u00a0{}", i, w, inbound,
                              outbound);
                // No server is passed, so the stage starts no endpoint and lives on its inbound
                // pipes alone.
                process_map.attr("append")(
                    name("Process")("id"_a = worker_id(i, w), "mode"_a = name("NetworkMode").attr("Worker"),
                                    "forwardFromInternal"_a = layer.attr("target"), "inbound"_a = inbound,
                                    "outbound"_a = outbound, "startup"_a = layer.attr("startup")));
                ++w;
            }
        }
    }
}

void post_init(nb::handle self) {
    try {
        // Called through the attribute, so a subclass's own setupTopology is the one that runs.
        self.attr("setupTopology")();
    } catch (nb::python_error& e) {
        vk::log::exception(e, "Stop breaking things!");
        throw;
    }
}

}  // namespace

void define_pipeline(nb::module_& m) {
    auto text = [](const char* s) { return nb::str(s); };
    // processMap comes from a factory, so each pipeline fills its own list.
    vk::Record(m, "Brelline")
        .doc("A whole pipeline: its layers, laid out at construction, and one Process record per worker.")
        .field("name", {.annotation = text("str")})
        .field("topology", {.annotation = text("Sequence[Network | Runner]")})
        .field_factory("processMap", vk::builtin("list"), {.annotation = text("list")})
        .method("setupTopology", &setup_topology,
                "Set every layer up and append one Process record per worker to processMap.")
        .post_init(&post_init)
        .method("start", &start,
                "Start one process per record, then supervise them; ends the program with its exit code.")
        .build();
}

}  // namespace brelline
