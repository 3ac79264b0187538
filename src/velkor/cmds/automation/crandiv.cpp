// The `crandiv` command: one line of predicate text becomes a live predicate of the host's
// predicate runtime: parsed, readied by the host, then activated once.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Create an if-then predicate that triggers a command on condition.

    Usage:
        crandiv <predicate_expression>

    Returns:
        None (creates running predicate that auto-executes)

    Examples:
        # Trigger buy on price condition
        crandiv AAPL last > 300: buy AAPL 100 AF

        # Trigger on EMA crossover
        crandiv SPY ema 120 < ema 300: buy SPY 50 MID
    )";

nb::object joined(nb::handle words) {
    return nb::str(" ").attr("join")(words).attr("strip")();
}

// Longer than 10 characters (code points).
bool long_enough(nb::handle text) {
    return nb::len(text) > 10;
}

vk::Coro run(nb::object self) {
    const nb::object predicate = self.attr("predicate");
    const nb::object runtime = self.attr("state").attr("crandivRuntime");
    vk::log::info("[{}] Configuring predicate...", predicate);
    const nb::object id = runtime.attr("parse")(predicate);
    const nb::object parsed = runtime[id];
    vk::log::info("[{}] Parsed: {}", id, vk::import("prettyprinter").attr("pformat")(parsed));
    // A real check, whatever the interpreter's optimisation level.
    if (parsed.is_none()) vk::raise_object(vk::builtin("AssertionError")());
    co_await self.attr("state").attr("predicateSetup")(parsed);
    runtime.attr("activate")(id, "once"_a = true);
    co_return nb::none();
}

}  // namespace

VK_MODULE(crandiv, m) {
    cmd::Command(m, "IOpPredicateCreate", {"crandiv"})
        .help(kHelp)
        .gateway()
        .arg("*predicate", {.shown_as = "predicate_expression",
                            .help = "Predicate in format 'if SYMBOL CONDITION: COMMAND'",
                            .convert = nb::cpp_function(&joined),
                            .verify = nb::cpp_function(&long_enough),
                            .annotation = vk::builtin("str")})
        .run(&run);
}
