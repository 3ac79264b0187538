// halvix.brelline: multi-process pipelines. A program describes a chain of layers (Runner: a
// worker function in N processes; NetworkRunner: one process per network endpoint); building a
// Brelline lays out framed OS pipes between neighbouring layers (a full mesh) and one Process
// record per worker, and Brelline.start forks one process per record and supervises them.
//
// Importing the module takes over the process's logging: every sink is removed and one queued
// sink is added (a "generation-{time}.log" file in the working directory on Linux, standard
// error elsewhere), which the forked workers share.
//
// This file is the module body; records.cpp, layers.cpp, topology.cpp, stage.cpp and
// supervisor.cpp hold the rest.
#include "brelline.hpp"

namespace brelline {
namespace {
using namespace nb::literals;

nb::handle g_module;
bool g_assertions = true;

constexpr const char* kFormat =
    "<yellow>{process.id:>5}:{process.name:<12}</yellow> <green>{time:YYYY-MM-DD HH:mm:ss.SSS}</green> | "
    "<level>{level: <8}</level> | <cyan>{name}</cyan>:<cyan>{function}</cyan>:<cyan>{line}</cyan> - "
    "<level>{message}</level>";

void bind_imports(nb::module_& m) {
    for (const char* name : {"asyncio", "inspect", "multiprocessing", "os", "sys"})
        m.attr(name) = vk::import(name);
    m.attr("defaultdict") = vk::import("collections").attr("defaultdict");
    nb::handle abc = vk::import("collections.abc");
    for (const char* name : {"Callable", "Iterable", "Sequence"}) m.attr(name) = abc.attr(name);
    nb::handle dataclasses = vk::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Enum") = vk::import("enum").attr("Enum");
    m.attr("Any") = vk::import("typing").attr("Any");
    m.attr("setproctitle") = vk::import("setproctitle");
    m.attr("logger") = vk::log::logger();
    m.attr("tellvane") = vk::import("halvix.tellvane");
    m.attr("AsyncPIPE") = vk::import("halvix.sultreme").attr("AsyncPIPE");
    m.attr("Perpetra") = vk::import("halvix.perpetra").attr("Perpetra");
}

void take_over_logging(nb::module_& m, bool linux) {
    nb::handle logger = vk::log::logger();
    logger.attr("remove")();
    nb::object sink = linux ? nb::object(nb::str("generation-{time}.log")) : vk::import("sys").attr("stderr");
    nb::dict options;
    options["level"] = "INFO";
    options["format"] = m.attr("fmt");
    options["enqueue"] = true;
    logger.attr("add")(sink, **options);
}

void define_enums(nb::module_& m) {
    nb::handle Enum = vk::import("enum").attr("Enum");
    nb::object module_name = m.attr("__name__");
    nb::list modes;
    for (const char* mode : {"Listen", "Connect", "Worker"}) modes.append(nb::make_tuple(mode, mode));
    m.attr("NetworkMode") = Enum("NetworkMode", modes, "module"_a = module_name, "qualname"_a = "NetworkMode",
                                 "type"_a = vk::builtin("str"));
    m.attr("Server") =
        Enum("Server", "WebSocket Python PythonWebSocket", "module"_a = module_name, "qualname"_a = "Server");
    m.attr("Forward") = Enum("Forward", "Hash Broadcast", "module"_a = module_name, "qualname"_a = "Forward");
}

}  // namespace

nb::handle module() {
    return g_module;
}

nb::object name(const char* attribute) {
    return g_module.attr(attribute);
}

bool assertions_on() {
    return g_assertions;
}

void require(bool ok, const char* message) {
    if (ok || !g_assertions) return;
    if (message == nullptr) vk::raise_object(vk::builtin("AssertionError")());
    vk::raise(PyExc_AssertionError, "{}", message);
}

void keep_until_done(nb::handle task) {
    static nb::handle running = nb::set().release();
    running.attr("add")(task);
    task.attr("add_done_callback")(running.attr("discard"));
}

}  // namespace brelline

VK_MODULE(brelline, m) {
    using namespace brelline;
    g_module = m;
    m.doc() =
        "Hierarchical multi-process pipelines: layers of worker processes and network endpoints joined by "
        "framed OS pipes.";
    g_assertions = nb::cast<long>(vk::import("sys").attr("flags").attr("optimize")) == 0;
    bind_imports(m);
    const bool linux = vk::import("sys").attr("platform").equal(nb::str("linux"));
    m.attr("isLinux") = nb::bool_(linux);
    m.attr("fmt") = nb::str(kFormat);
    // Memory a worker lets the writes queued on one outbound pipe hold (their bytes and what each
    // queued frame costs besides) before it takes its next value (None: no bound): a plain send
    // returns at once, and the worker waits after the value.
    m.attr("MAX_QUEUED_BYTES") = nb::int_(16 << 20);
    take_over_logging(m, linux);
    define_enums(m);
    define_connections(m);
    define_pipe(m);
    define_layers(m);
    define_process(m);
    define_process_entry(m);
    define_pipeline(m);
}
