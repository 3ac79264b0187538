// The `sorvenna` command: with ":load FILE" loads a predicate file into the host's predicate
// runtime through the engine's loader for the file's suffix; the host readies each predicate,
// then the loader activates those to start. Any other first word is only logged.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Manage predicate groups or load predicate configuration files.

    Usage:
        sorvenna :load <filename>
        sorvenna <name> <predicate>

    Returns:
        None (creates or loads predicates)

    Examples:
        # Load predicates from file
        sorvenna :load predicates.yaml

        # Create named group
        sorvenna mygroup buy SPY 100 AF
    )";

nb::object joined(nb::handle words) {
    return nb::str(" ").attr("join")(words);
}

vk::Coro run(nb::object self) {
    const nb::object name = self.attr("name"), path = self.attr("predicate");
    if (!name.equal(nb::str(":load"))) {
        vk::log::info("[{}] -> {}", name, path);
        co_return nb::none();
    }
    vk::log::info("Loading predicate config file: {}", path);
    // The suffix of the last component, as pathlib reads it: case matters, only the last counts.
    const nb::object suffix = vk::import("pathlib").attr("PurePath")(path).attr("suffix");
    const nb::object state = self.attr("state"), runtime = state.attr("crandivRuntime");
    nb::object loader;
    if (suffix.equal(nb::str(".yaml")) || suffix.equal(nb::str(".yml"))) {
        loader = vk::import("mortiva.crandiv").attr("CrandivConfigLoader")(runtime);
    } else if (suffix.equal(nb::str(".crandiv"))) {
        loader = vk::import("mortiva.crandiv_dsl").attr("CrandivDSLLoader")(runtime);
    } else {
        vk::log::error("[{}] Filename must end in .yaml, .yml, or .crandiv depending on flow control syntax.",
                       path);
        co_return nb::none();
    }
    const nb::object text = vk::import("pathlib").attr("Path")(path).attr("read_text")();
    vk::log::info("[{}] Generate predicates from:\n{}", path, text);
    const nb::object loaded = loader.attr("load")(text, "activate"_a = false);
    const nb::list items(vk::builtin("list")(loaded));
    if (nb::len(items) != 3)
        vk::raise(PyExc_ValueError, "expected 3 values to unpack, got {}", nb::len(items));
    for (nb::handle id : items[2]) co_await state.attr("predicateSetup")(runtime[id]);
    loader.attr("activate")(items[1]);
    vk::log::info("[{}] Created {} predicates!", path, items[0]);
    co_return nb::none();
}

}  // namespace

VK_MODULE(sorvenna, m) {
    // The engine's two loaders load with the command.
    vk::import("mortiva.crandiv");
    vk::import("mortiva.crandiv_dsl");
    cmd::Command(m, "IOpPredicateGroup", {"sorvenna"})
        .help(kHelp)
        .gateway()
        .arg("name",
             {.desc = "Name of this predicate for attaching to other places (can also be a special override "
                      "command)",
              .help = "Group name or :load to load from file",
              .annotation = vk::builtin("str")})
        .arg("*predicate", {.desc = "Content of predicate and command to execute upon completion",
                            .help = "Predicate content for named group",
                            .convert = nb::cpp_function(&joined),
                            .annotation = vk::builtin("str")})
        .run(&run);
}
