// The `info` command: a report on each instrument of the live quote table that the words
// name, in a fixed order of sections, and the same facts as an answer map.
//
// A report reads the host's quote entry as it is: the only waits are the resolution of the
// words, the first data of a row just entered (bounded by the host), the qualification of the
// contracts and of a combination's legs. It changes nothing on the entry or its broker ticker
// (the ticker's creation mark is left out of the printed ticker, not cleared on the live object).
#include <cmath>

#include <velkor/cmds/kit/kit.hpp>

#include "report.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::info {

bool is_set(nb::handle value) {
    if (value.is_none()) return false;
    if (nb::isinstance<nb::float_>(value) && std::isnan(nb::cast<double>(value))) return false;
    return vk::truthy(value);
}

}  // namespace velkor::info

namespace {

using velkor::info::Report;

constexpr const char* kHelp = R"(Show the underlying IBKR contract details for a symbol.

    Usage:
        info <symbol...>

    Returns:
        Contract details displayed. No return value.

    Examples:
        info AAPL
        info AAPL MSFT
    )";

// The words, expanded, sorted by their text.
nb::object sorted_symbols(nb::handle words) {
    nb::object expanded = vk::attr_path<"velkor.cmds.utils.expand_symbols">()(words);
    return vk::builtin("sorted")(expanded);
}

// The ticker as one text of its fields, without the fields that hold nothing and without
// its creation mark.
nb::object pretty_ticker(nb::handle ticker) {
    nb::object shown = vk::cached<"copy.copy">()(ticker);
    nb::setattr(shown, "created", nb::none());
    nb::list kept;
    for (nb::handle piece : product::pformat(shown).attr("split")(","))
        if (!vk::contains(piece, nb::str("=None"))) kept.append(piece);
    return nb::str(",").attr("join")(kept);
}

nb::dict contract_entry(nb::handle contract) {
    return product::answer({{"symbol", contract.attr("symbol")},
                            {"secType", contract.attr("secType")},
                            {"conId", contract.attr("conId")},
                            {"primaryExchange", nb::getattr(contract, "primaryExchange", nb::none())}});
}

vk::Coro run_info(nb::object self) {
    const nb::object state = self.attr("state");
    nb::list contracts, keys;
    for (nb::handle symbol : self.attr("symbols")) {
        nb::object pair = co_await state.attr("positionalQuoteRepopulate")(symbol);
        nb::object contract = pair[1];
        if (vk::truthy(contract)) {
            contracts.append(contract);
            keys.append(pair[0]);
        }
    }
    // A row the resolution has just entered is reported with its first data, awaited together
    // for every row and bounded by the host (its quote table's FIRST_DATA_WAIT).
    if (const auto firstData = vk::optional_attr(state, "quoteFirstData"); firstData && nb::len(keys)) {
        nb::list waits;
        for (nb::handle key : keys) waits.append((*firstData)(key));
        co_await vk::import("asyncio").attr("gather")(*waits);
    }
    vk::log::debug("Inbound Contracts:\n{}", product::pformat(contracts));
    nb::object answer = co_await state.attr("qualify")(*vk::builtin("tuple")(contracts));
    nb::list qualified = answer.is_none() ? nb::list() : nb::borrow<nb::list>(vk::builtin("list")(answer));
    vk::log::debug("Qualified Contracts:\n{}", product::pformat(qualified));

    nb::list listed, items;
    for (nb::handle contract : qualified)
        if (product::is_qualified(contract)) listed.append(contract_entry(contract));
    nb::dict result;
    result["contracts"] = listed;
    result["items"] = items;

    const nb::handle Bag = vk::cached<"ib_async.Bag">();
    const nb::object lookupKey = vk::attr_path<"velkor.helpers.lookupKey">();
    for (nb::handle contract : qualified) {
        if (!vk::truthy(contract)) continue;
        if (!nb::isinstance(contract, Bag) && !vk::truthy(contract.attr("conId"))) continue;
        Report report;
        report.contract = nb::borrow(contract);
        report.item = product::answer({{"symbol", contract.attr("symbol")},
                                       {"conId", contract.attr("conId")},
                                       {"secType", contract.attr("secType")}});
        report.digits = state.attr("decimals")(contract);
        nb::object symkey = lookupKey(contract);
        report.iticker = state.attr("quoteState").attr("get")(symkey);
        if (report.iticker.is_none()) continue;
        report.ticker = report.iticker.attr("ticker");
        nb::object tickerContract = report.ticker.attr("contract");
        if (!vk::truthy(tickerContract))
            vk::raise(PyExc_AssertionError, "The ticker of {} has no contract", symkey);
        report.label = tickerContract.attr("localSymbol");

        vk::log::info("Ticker:\n{}", pretty_ticker(report.ticker));
        velkor::info::quote_lines(report);
        nb::object legs = velkor::info::combo_leg_contracts(report);
        if (!legs.is_none()) {
            nb::object legAnswer = co_await state.attr("qualify")(*vk::builtin("tuple")(legs));
            velkor::info::combo_lines(report, legAnswer);
        }
        velkor::info::tick_lines(report);
        velkor::info::score_tables(report);
        velkor::info::flow_lines(report);
        velkor::info::statistics_lines(report);
        velkor::info::greeks_tables(report);
        items.append(report.item);
    }
    co_return result;
}

}  // namespace

VK_MODULE(info, m) {
    m.doc() = "Command: info\n\nCategory: Utilities\n";
    cmd::Command(m, "IOpInfo", {"info"})
        .help(kHelp)
        .arg("*symbols", {.shown_as = "symbol",
                          .help = "One or more symbols to show details for",
                          .convert = nb::cpp_function(&sorted_symbols)})
        .gateway()
        .run(run_info);
}
