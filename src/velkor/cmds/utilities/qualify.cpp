// The `qualify` command: turns symbol texts into contracts and has the host qualify them all in
// one call, so that later commands find them qualified.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Qualify contracts in the cache for future usage.

    Usage:
        qualify <symbol> [symbol ...]

    Returns:
        List of qualified contracts

    Examples:
        # Qualify a single symbol
        qualify AAPL

        # Qualify multiple symbols
        qualify AAPL MSFT NVDA

        # Qualify futures contracts
        qualify /ES /NQ
)";

// The typed words expanded, sorted by code point.
nb::object expanded_sorted(nb::handle words) {
    return vk::builtin("sorted")(vk::import("velkor.cmds.utils").attr("expand_symbols")(words));
}

vk::Coro run(nb::object self) {
    const nb::object symbols = self.attr("symbols");
    vk::log::info("Qualifying for names: {}", symbols);
    const nb::object contract_for_name = vk::import("velkor.helpers").attr("contractForName");
    nb::list contracts;
    for (nb::handle text : symbols) contracts.append(contract_for_name(text));
    vk::log::debug("Qualifying: {}", contracts);
    const nb::object result = co_await self.attr("state").attr("qualify")(*contracts);
    vk::log::info("Result: {}", result);
    co_return result;
}

}  // namespace

VK_MODULE(qualify, m) {
    cmd::Command(m, "IOpQualify", {"qualify"})
        .help(kHelp)
        .gateway()
        .arg("*symbols", {.shown_as = "symbol",
                          .help = "One or more symbols to qualify",
                          .convert = nb::cpp_function(&expanded_sorted),
                          .annotation = vk::builtin("list")})
        .run(&run);
}
