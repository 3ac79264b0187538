// The `welkmoor` command: saves the symbols that resolve as the quote group of the name
// typed, replacing the group whatever it held. Without symbols it saves the live quote
// table's symbols (its quote keys, resolved the same way); with no symbols and an empty
// table it leaves the group alone rather than store an empty one over it. Members are stored
// as typed.
#include <algorithm>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Save current quotes to a named group for later restoration.

    Usage:
        welkmoor <group> [symbol...]

    Arguments:
        group: Name for the quote group
        symbol: Specific symbols to save (optional, saves all if not specified)

    Returns:
        Dictionary with keys:
        - added: List of symbols saved to the group
        - failed: List of symbols that did not resolve

    Examples:
        # Save all current quotes
        welkmoor mygroup

        # Save specific symbols
        welkmoor mygroup AAPL MSFT
    )";

bool resolved(nb::handle contract) {
    return vk::truthy(contract) && vk::truthy(contract.attr("conId"));
}

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object group = self.attr("group");
    nb::object key = vk::attr_path<"velkor.cmds.utils.quoteGroupKey">()(group);

    nb::list symbols(self.attr("symbols"));
    if (nb::len(symbols) == 0) symbols = nb::list(state.attr("quoteState").attr("keys")());
    if (nb::len(symbols) == 0)
        co_return product::error_answer(
            "No symbols given and no live quotes to save; group '{}' left unchanged", group);

    nb::object contractForName = vk::attr_path<"velkor.helpers.contractForName">();
    nb::list contracts;
    for (nb::handle symbol : symbols) contracts.append(contractForName(symbol));
    nb::object qualified = co_await state.attr("qualify")(*contracts);

    nb::list added, failed;
    // Position by position, up to the shorter of the two.
    const nb::list results(qualified);
    const size_t count = std::min(nb::len(symbols), nb::len(results));
    for (size_t i = 0; i < count; ++i) {
        nb::object symbol = symbols[i];
        nb::object contract = results[i];
        (resolved(contract) ? added : failed).append(symbol);
    }

    self.attr("cache").attr("set")(key, vk::builtin("set")(added));
    vk::log::info("[{}] {}", group, added);
    co_return product::answer({{"added", added}, {"failed", failed}});
}

}  // namespace

VK_MODULE(welkmoor, m) {
    cmd::Command(m, "IOpQuoteSave", {"welkmoor"})
        .doc(kHelp)
        .gateway()
        .arg("group", {.annotation = vk::builtin("str")})
        .arg("*symbols", {.shown_as = "symbol", .annotation = vk::builtin("list")[vk::builtin("str")]})
        .run(&run);
}
