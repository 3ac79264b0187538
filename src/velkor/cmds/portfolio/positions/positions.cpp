// The `positions` command: every position of the account with its close order, value, cost,
// profit and loss, Greeks and dollar value, a Total row, and the option groups that could be
// closed as one spread. Valuation, totals and the spread finder live in their own files.
#include <string>
#include <tuple>
#include <vector>

#include <halvix/frame.hpp>

#include "velkor/cmds/portfolio/positions/positions.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::positions {
namespace {

constexpr const char* kHelp = R"(Display a datatable of all positions with P&L and Greeks.

    Usage:
        positions [symbol...]

    Examples:
        # Show all positions
        positions

        # Show specific symbols
        positions AAPL MSFT
    )";

constexpr const char* kColumns[] = {"type",
                                    "sym",
                                    "conId",
                                    "PC",
                                    "date",
                                    "strike",
                                    "exch",
                                    "position",
                                    "averageCost",
                                    "marketPrice",
                                    "closeOrder",
                                    "closeOrderValue",
                                    "closeOrderProfit",
                                    "marketValue",
                                    "totalCost",
                                    "unrealizedPNLPer",
                                    "unrealizedPNL",
                                    "dailyPNL",
                                    "%",
                                    "delta",
                                    "gamma",
                                    "theta",
                                    "vega",
                                    "dollarValue"};

nb::list names(std::initializer_list<const char*> words) {
    nb::list out;
    for (const char* word : words) out.append(nb::str(word));
    return out;
}

bool dated_contract(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Option">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.Warrant">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.FuturesOption">());
}

// "date", "strike" and "PC" of an option, a warrant or a futures option.
void option_columns(nb::handle item, nb::handle contract, nb::dict& row) {
    try {
        const nb::object when =
            vk::import("dateutil.parser").attr("parse")(contract.attr("lastTradeDateOrContractMonth"));
        row["date"] = when.attr("date")().attr("isoformat")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::error("Row didn't have a good date? {}", item);
    }
    row["strike"] = contract.attr("strike");
    row["PC"] = contract.attr("right");
}

// The names under which a position can be asked for.
nb::object check_symbols(nb::handle contract) {
    const nb::object local = contract.attr("localSymbol");
    nb::set out;
    out.add(contract.attr("symbol"));
    out.add(local);
    out.add(local.attr("replace")(" ", ""));
    out.add(contract.attr("tradingClass"));
    return out;
}

// An option position without a live quote gets one; answers whether it did (its Greeks are then
// still on their way from the gateway).
bool start_option_quote(nb::handle state, nb::handle contract, const std::string& type) {
    if (type != "OPT" && type != "FOP") return false;
    const nb::object key = vk::import("velkor.helpers").attr("lookupKey")(contract);
    if (vk::contains(state.attr("quoteState"), key)) return false;
    state.attr("addQuoteFromContract")(contract);
    return true;
}

// Waits, at most POSITIONS_GREEKS_WAIT seconds, for the model Greeks of the quotes just started:
// a gateway sends them a moment after the subscription, and a row read before would show none.
vk::Coro await_greeks(nb::object state, nb::list contracts) {
    const double wait = product::number_setting("POSITIONS_GREEKS_WAIT");
    constexpr double kPoll = 0.05;
    const nb::object lookupKey = vk::import("velkor.helpers").attr("lookupKey");
    auto missing = [&] {
        nb::list names;
        for (nb::handle contract : contracts) {
            const nb::object entry = state.attr("quoteState").attr("get")(lookupKey(contract));
            if (!entry.is_none() && entry.attr("ticker").attr("modelGreeks").is_none())
                names.append(lookupKey(contract));
        }
        return names;
    };
    nb::list waiting = missing();
    for (double waited = 0; nb::len(waiting) > 0 && waited < wait; waited += kPoll) {
        co_await vk::sleep(kPoll);
        waiting = missing();
    }
    if (nb::len(waiting) > 0)
        vk::log::warning("No model Greeks within {} s for: {}", nb::float_(wait),
                         nb::str(" ").attr("join")(waiting));
    co_return nb::none();
}

nb::object upper_set(nb::handle words) {
    nb::set out;
    for (nb::handle word : words) out.add(nb::str(word).attr("upper")());
    return out;
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object symbols = self.attr("symbols");
    const bool filtered = vk::truthy(symbols);
    const nb::object ords = self.attr("ib").attr("portfolio")();
    nb::list backQuickRef, populate, started;
    std::vector<std::tuple<nb::object, nb::dict, std::string, nb::object>> deferred;
    for (nb::handle o : ords) {
        const nb::object item = nb::borrow(o);
        const nb::object contract = item.attr("contract");
        const std::string type = text(contract.attr("secType"));
        backQuickRef.append(nb::make_tuple(contract.attr("secType"), contract.attr("symbol"), contract));

        const nb::object found = co_await state.attr("qualify")(contract);
        if (nb::len(found) != 1 || !product::is_qualified(found[0]))
            vk::raise(PyExc_ValueError, "Could not qualify the position's contract: {}", contract);
        const nb::object qualified = found[0];
        const int digits = nb::cast<int>(vk::builtin("int")(state.attr("decimals")(qualified)));

        nb::dict row;
        row["conId"] = contract.attr("conId");
        row["type"] = contract.attr("secType");
        row["sym"] = contract.attr("symbol");
        if (filtered && !vk::truthy(symbols.attr("intersection")(check_symbols(contract)))) continue;
        if (dated_contract(contract)) option_columns(item, contract, row);
        row["exch"] = contract.attr("primaryExchange")[nb::slice(nb::none(), nb::int_(3), nb::none())];
        row["position"] = item.attr("position");
        row["marketPrice"] = vk::builtin("round")(item.attr("marketPrice"), digits + 1);
        value_position(self, item, row, type, digits);
        if (start_option_quote(state, qualified, type)) {
            started.append(qualified);
            deferred.emplace_back(item, row, type, qualified);
        } else {
            position_greeks(self, item, row, type, qualified);
        }
        populate.append(row);
    }
    if (!deferred.empty()) {
        co_await await_greeks(state, started);
        for (auto& [item, row, type, qualified] : deferred) position_greeks(self, item, row, type, qualified);
    }

    nb::handle pd = vk::import("pandas");
    nb::list columns;
    for (const char* name : kColumns) columns.append(nb::str(name));
    nb::object df = pd.attr("DataFrame")(populate, "columns"_a = columns);
    df = df.attr("sort_values")(names({"date", "sym", "PC", "strike"}), "na_position"_a = "last",
                                "kind"_a = "stable");
    df = df.attr("reset_index")("drop"_a = true);
    const nb::object allPositions = total_frame(df.attr("copy")(), false);
    if (allPositions.is_none()) {
        vk::log::info("No current positions found!");
        co_return nb::list();
    }
    std::string desc = "All Positions";
    if (filtered) desc += " for " + text(nb::str(", ").attr("join")(symbols));
    halvix::printFrame(printable(allPositions), desc);
    find_spreads(state, df, backQuickRef);
    co_return allPositions.attr("to_dict")("records");
}

}  // namespace
}  // namespace velkor::positions

VK_MODULE(positions, m) {
    using velkor::positions::kHelp;
    const nb::object setOfStr = vk::builtin("set").attr("__class_getitem__")(vk::builtin("str"));
    cmd::Command(m, "IOpPositions", {"positions"})
        .help(kHelp)
        .gateway()
        .arg("*symbols", {.shown_as = "symbol",
                          .help = "Filter to specific symbols (optional). Multiple symbols allowed.",
                          .convert = nb::cpp_function(&velkor::positions::upper_set),
                          .annotation = setOfStr})
        .method(
            "totalFrame",
            [](nb::handle, nb::object df, bool costPrice) {
                return velkor::positions::total_frame(df, costPrice);
            },
            "df"_a, "costPrice"_a = false,
            "The table with its Total row, `w%` column and display text; None for a table without rows.")
        .run(&velkor::positions::run);
    // Seconds to wait for the model Greeks of an option position whose quote the run starts.
    m.attr("POSITIONS_GREEKS_WAIT") = nb::float_(2.0);
}
