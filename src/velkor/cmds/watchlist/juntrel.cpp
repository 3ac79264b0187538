// The `juntrel` command: adds the symbols that resolve, upper-cased, to a quote group
// (created when missing or empty). The group is read again after the qualification wait and
// the new members are added to what it holds then, so a change made meanwhile by another
// command is kept. A record of another shape than a symbol set (a client snapshot's contract
// map, a list) is left unchanged and answered with an error.
#include <algorithm>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Add symbols to a quote group.

    Usage:
        juntrel <group> <symbol...>

    Arguments:
        group: Quote group name
        symbol: One or more symbols to add to the group

    Returns:
        Dictionary with keys:
        - added: List of successfully added symbols
        - failed: List of symbols that failed

    Examples:
        # Add symbols to a group
        juntrel mygroup AAPL MSFT

        # Create new group and add symbols
        juntrel newgroup SPY
    )";

bool resolved(nb::handle contract) {
    return vk::truthy(contract) && vk::truthy(contract.attr("conId"));
}

// A stored record that juntrel can add to: nothing (or an empty value) or a symbol set.
bool extendable(nb::handle record) {
    return !vk::truthy(record) || nb::isinstance(record, vk::builtin("set"));
}

nb::dict not_a_symbol_set(nb::handle group) {
    vk::log::error("[{}] Quote group holds no symbol set (a client snapshot?); left unchanged", group);
    return product::error_answer("Quote group '{}' holds no symbol set; left unchanged", group);
}

vk::Coro run(nb::object self) {
    nb::object group = self.attr("group");
    nb::object cache = self.attr("cache");
    nb::object key = vk::attr_path<"velkor.cmds.utils.quoteGroupKey">()(group);

    nb::object record = cache.attr("get")(key);
    if (!vk::truthy(record))
        vk::log::error("[{}] No quote group found. Creating new quote group!", group);
    else if (!extendable(record))
        co_return not_a_symbol_set(group);

    nb::list symbols(self.attr("symbols"));
    nb::object contractForName = vk::attr_path<"velkor.helpers.contractForName">();
    nb::list contracts;
    for (nb::handle symbol : symbols) contracts.append(contractForName(symbol));
    nb::object qualified = co_await self.attr("state").attr("qualify")(*contracts);

    nb::list added, failed;
    // Position by position, up to the shorter of the two.
    const nb::list results(qualified);
    const size_t count = std::min(nb::len(symbols), nb::len(results));
    for (size_t i = 0; i < count; ++i) {
        nb::object symbol = symbols[i];
        nb::object contract = results[i];
        if (resolved(contract))
            added.append(symbol.attr("upper")());
        else
            failed.append(symbol);
    }

    // What the group holds now: another command may have changed it during the wait.
    record = cache.attr("get")(key);
    if (!extendable(record)) co_return not_a_symbol_set(group);
    nb::object members = vk::builtin("set")(vk::truthy(record) ? record : nb::object(nb::tuple()));
    members.attr("update")(added);
    cache.attr("set")(key, members);
    co_return product::answer({{"added", added}, {"failed", failed}});
}

}  // namespace

VK_MODULE(juntrel, m) {
    cmd::Command(m, "IOpQuoteAppend", {"juntrel"})
        .doc(kHelp)
        .gateway()
        .arg("group", {.annotation = vk::builtin("str")})
        .arg("*symbols", {.shown_as = "symbol", .annotation = vk::builtin("list")[vk::builtin("str")]})
        .run(&run);
}
