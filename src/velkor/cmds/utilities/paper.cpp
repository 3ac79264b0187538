// The `paper` command: records a simulated trade in the host's paper-trade log, at the typed
// price or the live midpoint, and writes that instrument's profit report at the midpoint.
#include <cmath>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Run a paper trading simulation for buying/selling instruments.

    Usage:
        paper <symbol> <qty> [price]

    Examples:
        # Paper trade 100 shares at live price
        paper AAPL 100

        # Paper trade with specific price
        paper AAPL 100 150.00

        # Paper sell
        paper AAPL -50
)";

// A quote side that has arrived: not None, not zero, and (ib_async's "not yet") not NaN. A
// negative side is a real price: combination quotes can be negative.
bool arrived(nb::handle side) {
    if (side.is_none() || !vk::truthy(side)) return false;
    return !(nb::isinstance<nb::float_>(side) && std::isnan(nb::cast<double>(side)));
}

nb::object first_price(nb::handle words) {
    return nb::len(words) == 0 ? nb::none() : cmd::typed_real(words[nb::int_(0)], {});
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object symbol = self.attr("symbol"), qty = self.attr("qty"), price = self.attr("price");
    // The entry named by what was typed, taken before the symbol resolves.
    const nb::object entry = state.attr("paperLog")[symbol];
    const nb::object resolved = co_await state.attr("positionalQuoteRepopulate")(symbol);
    const nb::object contract = resolved[nb::int_(1)];

    nb::object mark = nb::none();
    if (vk::truthy(contract)) {
        const nb::object key = cmd::helpers::lookup_key(contract);
        const nb::object quote = state.attr("currentQuote")(key, false);
        const nb::object bid = quote[nb::int_(0)], ask = quote[nb::int_(1)];
        if (arrived(bid) && arrived(ask)) mark = (bid + ask) / nb::int_(2);
    }
    if (vk::truthy(qty)) entry.attr("log")(qty, vk::truthy(price) ? price : mark);
    const nb::object report = entry.attr("report")(mark);
    vk::log::info("[{}] Profit Report: {}", symbol, vk::import("prettyprinter").attr("pformat")(report));
    co_return nb::none();
}

}  // namespace

VK_MODULE(paper, m) {
    cmd::Command(m, "IOpPaper", {"paper"})
        .help(kHelp)
        .gateway()
        .arg("symbol", {.desc = "Symbol to trade",
                        .help = "Symbol to simulate trading for",
                        .annotation = vk::builtin("str")})
        .arg("qty", {.desc = "Quantity to trade",
                     .help = "Quantity to trade (positive = buy, negative = sell)",
                     .convert = cmd::number_converter({}),
                     .annotation = vk::builtin("float")})
        .arg("*price", {.desc = "Price to trade (optional; will be looked up live if not provided)",
                        .help = "Optional price (uses live quote midpoint if not provided)",
                        .convert = nb::cpp_function(&first_price)})
        .run(&run);
}
