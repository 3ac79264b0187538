// The `positions` command: every position of the account with its close order, value, cost,
// profit and loss, Greeks and dollar value, a Total row, and the option groups that could be
// closed as one spread. Valuation, totals and the spread finder live in their own files.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <halvix/frame.hpp>

#include "velkor/cmds/portfolio/positions/positions.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace velkor::positions {

const std::vector<std::string> kColumnNames = {"type",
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

bool dated_contract(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Option">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.Warrant">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.FuturesOption">());
}

// "YYYY-MM-DD" of a contract's last trading day as the broker writes it ("YYYYMMDD", perhaps
// with a time after it); nothing for any other text, which the date parser reads.
std::optional<std::string> plain_date(const std::string& text) {
    if (text.size() < 8 || (text.size() > 8 && text[8] != ' ')) return std::nullopt;
    const std::string_view digits(text.data(), 8);
    if (!std::ranges::all_of(digits, vk::is_digit)) return std::nullopt;
    const auto month = vk::digits_value(digits.substr(4, 2)), day = vk::digits_value(digits.substr(6, 2));
    if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
}

// "date", "strike" and "PC" of an option, a warrant or a futures option.
void option_columns(nb::handle item, nb::handle contract, Cells& row) {
    const nb::object expiry = contract.attr("lastTradeDateOrContractMonth");
    if (const auto date = nb::isinstance<nb::str>(expiry) ? plain_date(vk::str(expiry)) : std::nullopt) {
        row[kDate] = cmd::Cell::text(*date);
    } else {
        try {
            const nb::object when = vk::import("dateutil.parser").attr("parse")(expiry);
            row[kDate] = cmd::Cell::of(when.attr("date")().attr("isoformat")());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::error("Row didn't have a good date? {}", item);
        }
    }
    row[kStrike] = cmd::Cell::of(contract.attr("strike"));
    row[kPC] = cmd::Cell::of(contract.attr("right"));
}

// The first three characters of the contract's primary exchange.
cmd::Cell exchange_column(nb::handle contract) {
    const nb::object exchange = contract.attr("primaryExchange");
    if (nb::isinstance<nb::str>(exchange)) {
        std::string name = vk::str(exchange);
        if (std::ranges::all_of(name, [](unsigned char c) { return c < 0x80; }))
            return cmd::Cell::text(name.substr(0, 3));
    }
    return cmd::Cell::of(exchange[nb::slice(nb::none(), nb::int_(3), nb::none())]);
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

// Whether an option position has no live quote yet (the run starts one: its Greeks are then
// still on their way from the gateway).
bool lacks_option_quote(const Host& host, nb::handle key, const std::string& type) {
    if (type != "OPT" && type != "FOP") return false;
    return !vk::contains(host.quotes, key);
}

// Waits, at most POSITIONS_GREEKS_WAIT seconds, for the model Greeks of the quotes just started:
// a gateway sends them a moment after the subscription, and a row read before would show none.
// Past POSITIONS_GREEKS_QUOTES of them (an account of many options, whose quotes go out at the
// pace and past the account's lines as snapshots) the table is shown at once: most would not
// come within the wait, and a later `positions` shows them.
bool waits_for_greeks(const nb::list& contracts) {
    return static_cast<double>(nb::len(contracts)) <= product::number_setting("POSITIONS_GREEKS_QUOTES");
}

vk::Coro await_greeks(nb::object state, nb::list contracts) {
    const double wait = product::number_setting("POSITIONS_GREEKS_WAIT");
    // Greeks come a few milliseconds after the subscription: looked for as often, so that a table
    // of a few new options waits for them, not for the next look (every 50 ms, a first positions
    // of ten options took 60 ms more than their table).
    constexpr double kPoll = 0.005;
    const double start = vk::monotonic_seconds();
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
    while (nb::len(waiting) > 0 && vk::monotonic_seconds() - start < wait) {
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

// One position's row with what its Greeks read.
struct Row {
    Cells cells;
    Held held;
    nb::object qualified, key;
};

// By expiry, symbol, right and strike, each missing last, the rows' own order kept between
// equals (the order the table sorted them in).
void sort_rows(std::vector<Row>& rows) {
    std::vector<const Cells*> cells;
    for (const Row& row : rows) cells.push_back(&row.cells);
    const std::vector<std::size_t> order = cmd::cells_sorted(
        cells, {{kDate, cmd::Text}, {kSym, cmd::Text}, {kPC, cmd::Text}, {kStrike, cmd::Number}});
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (std::size_t at : order) sorted.push_back(std::move(rows[at]));
    rows = std::move(sorted);
}

// A position taken into the table: what it holds, and its quote key (its close price and an
// option's Greeks read its quote by it).
Row taken(const Host& host, nb::handle item, nb::object qualified) {
    Row out{.cells = Cells(kColumnCount), .held = held_of(item), .qualified = std::move(qualified)};
    out.key = host.lookupKey(out.qualified);
    return out;
}

// The host's price of closing each row, asked once for them all.
nb::list close_prices(const Host& host, const std::vector<Row>& rows) {
    nb::list contracts, positions, marks, keys;
    for (const Row& row : rows) {
        contracts.append(row.held.contract);
        positions.append(row.held.position);
        marks.append(row.held.mark);
        keys.append(row.key);
    }
    return nb::borrow<nb::list>(host.closePrices(contracts, positions, marks, keys));
}

// The row of one position (`close`: the host's price of closing it), but for the Greeks of an
// option whose quote is not there yet. Its price digits are those of the contract details the
// host kept for it.
void position_row(const Host& host, Row& out, nb::handle close) {
    const Held& held = out.held;
    const nb::handle contract = held.contract;
    const int digits = product::price_digits(vk::map_get(host.details, out.qualified.attr("conId"_id)));
    Cells& row = out.cells;
    row[kConId] = cmd::Cell::of(held.conId);
    row[kType] = cmd::Cell::of(contract.attr("secType"_id));
    row[kSym] = cmd::Cell::of(contract.attr("symbol"_id));
    if (dated_contract(contract)) option_columns(held.item, contract, row);
    row[kExch] = exchange_column(contract);
    row[kPosition] = cmd::Cell::of(held.position);
    row[kMarketPrice] = nb::isinstance<nb::float_>(held.mark)
                            ? cmd::Cell::real(rounded(held.marketPrice, digits + 1))
                            : cmd::Cell::of(vk::builtin("round")(held.mark, digits + 1));
    value_position(host, held, row, close, digits);
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object symbols = self.attr("symbols");
    const bool filtered = vk::truthy(symbols);
    const nb::object ords = self.attr("ib").attr("portfolio")();
    nb::list started, contracts;
    std::vector<HeldName> held;
    for (nb::handle o : ords) {
        const nb::object contract = o.attr("contract"_id);
        held.push_back({text(contract.attr("secType"_id)), text(contract.attr("symbol"_id)), contract});
        contracts.append(contract);
    }
    // Every position's contract from the host's look-ups at once: those the account holds it
    // knows by their ids, without asking the broker.
    const nb::object found = co_await state.attr("qualify")(*contracts);
    const Host host(self);
    std::vector<Row> rows;
    std::size_t k = 0;
    for (nb::handle item : ords) {
        const nb::object contract = item.attr("contract");
        nb::object qualified = found[k++];
        if (qualified.is_none() || !product::is_qualified(qualified))
            vk::raise(PyExc_ValueError, "Could not qualify the position's contract: {}", contract);
        if (filtered && !vk::truthy(symbols.attr("intersection")(check_symbols(contract)))) continue;
        rows.push_back(taken(host, item, std::move(qualified)));
    }
    const nb::list closes = close_prices(host, rows);
    std::vector<std::size_t> deferred;
    for (std::size_t at = 0; at < rows.size(); ++at) {
        Row& row = rows[at];
        position_row(host, row, closes[at]);
        if (lacks_option_quote(host, row.key, row.held.type)) {
            started.append(row.qualified);
            deferred.push_back(at);
        } else {
            position_greeks(host, row.held, row.cells, row.qualified, row.key);
        }
    }
    // A few new quotes are started at once and their Greeks awaited; many (an account of many
    // options) start after the table is shown, in slices, and a later positions shows their
    // Greeks.
    const bool waited = waits_for_greeks(started);
    if (waited) {
        for (nb::handle contract : started) state.attr("addQuoteFromContract")(contract);
        if (!deferred.empty()) co_await await_greeks(state, started);
    } else {
        vk::log::info(
            "Greeks of {} options whose quotes start now are on their way: a later positions shows them",
            nb::len(started));
    }
    for (std::size_t at : deferred)
        position_greeks(host, rows[at].held, rows[at].cells, rows[at].qualified, rows[at].key, waited);
    if (rows.empty()) {
        vk::log::info("No current positions found!");
        co_return nb::list();
    }

    // The table in one step, without waits: sorted, totalled and printed natively.
    sort_rows(rows);
    std::vector<nb::object> labels;
    std::vector<const Cells*> cells;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        labels.emplace_back(nb::int_(i));
        cells.push_back(&rows[i].cells);
    }
    const Totalled table = totalled(kColumnNames, labels, cells);
    std::string desc = "All Positions";
    if (filtered) desc += " for " + text(nb::str(", ").attr("join")(symbols));
    halvix::print_table(table.printed, desc);
    find_spreads(state, cells, table.printed, held);
    if (!waited) co_await state.attr("addQuotesFromContracts")(started);
    co_return table.records;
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
    // The most quotes a run starts whose Greeks it waits for (about what the client library's
    // pace sends in a second); past them the table is shown at once.
    m.attr("POSITIONS_GREEKS_QUOTES") = nb::int_(40);
}
