// The `add` command: live quotes for the symbols typed, started by the host in one call.
//
// A requested symbol counts as added when some added quote's display name has it (case
// ignored) as its first word. Two texts the host adds under another name count too when the host's
// answer in their place holds the quote: a spread's description, and a future typed by its root
// (/ES, added as its front month /ESH7). "failed" lists the requested texts, upper-cased, in the
// order typed and each once. When the host started anything, `tolvenix`
// stores the live table as this client's snapshot.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Add live quotes to the display for real-time monitoring.

    Usage:
        add <symbol...>

    Examples:
        # Add single quote
        add AAPL

        # Add multiple quotes
        add AAPL MSFT NVDA

        # Add option chain
        add SPY240412C00500000

        # Add spread
        add "bto 1 AAPL260716C00155000 sto 2 AAPL260716C00160000"
    )";

nb::object expand(nb::handle words) {
    return vk::attr_path<"velkor.cmds.utils.expand_symbols">()(words);
}

// The texts the host adds under a name they never begin as: a spread's description ("BUY 1 ...
// SELL 1 ...", named by its legs) and a future's root, named by its front month.
bool added_under_another_name(nb::handle upper, nb::handle contract) {
    if (!vk::truthy(contract)) return false;
    if (nb::isinstance(contract, vk::cached<"ib_async.Bag">())) return true;
    if (!nb::isinstance(contract, vk::cached<"ib_async.Future">())) return false;
    const nb::object name = vk::attr_path<"velkor.helpers.nameForContract">()(contract);
    return vk::truthy(name.attr("upper")().attr("startswith")(upper));
}

vk::Coro run(nb::object self) {
    nb::object symbols = self.attr("symbols");
    nb::object answer = co_await self.attr("state").attr("addQuotes")(symbols);
    const nb::list contracts = vk::truthy(answer) ? nb::list(answer) : nb::list();

    nb::object nameForContract = vk::attr_path<"velkor.helpers.nameForContract">();
    nb::list added;
    nb::set addedFirstWords;
    for (nb::handle contract : contracts) {
        if (!vk::truthy(contract)) continue;
        nb::object name = nameForContract(contract);
        added.append(name);
        addedFirstWords.add(name.attr("split")()[0].attr("upper")());
    }

    // The host answers in the order asked, nothing where a symbol gave no quote.
    nb::list failed;
    nb::set seen;
    std::size_t index = 0;
    for (nb::handle symbol : symbols) {
        nb::object upper = symbol.attr("upper")();
        const bool renamed = index < nb::len(contracts) && added_under_another_name(upper, contracts[index]);
        ++index;
        if (vk::contains(seen, upper)) continue;
        seen.add(upper);
        if (!vk::contains(addedFirstWords, upper) && !renamed) failed.append(upper);
    }

    if (nb::len(contracts) > 0) co_await self.attr("runoplive")("tolvenix");
    co_return product::answer({{"added", added}, {"failed", failed}});
}

}  // namespace

VK_MODULE(add, m) {
    nb::object listOfStr = vk::builtin("list")[vk::builtin("str")];
    cmd::Command(m, "IOpQuotesAdd", {"add"})
        .help(kHelp)
        .gateway()
        .arg("*symbols", {.shown_as = "symbol",
                          .help = "One or more symbols to add (supports wildcards and spread syntax)",
                          .convert = nb::cpp_function(&expand, nb::name("expand_symbols")),
                          .annotation = listOfStr})
        .run(&run);
}
