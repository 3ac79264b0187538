// The `orders` command: the account's open orders, one row each with their prices, quantities,
// option fields and combo legs, a Total of what they bring in and what they cost, and the event
// log of every listed order (printed before the table, in the broker's order, a record for each
// order).
//
// A broker client hears of another client's orders only when it asks the gateway for all open
// orders: the list (`openTrades`, through the host's order gate) holds this client's orders,
// then the other clients' as the gateway last listed them, read without waiting; the gate says
// how old that list is once it is older than its WORKING_ORDERS_AGE, and asks again.
//
// One odd order never ends the listing: an order whose event log is still empty is listed, a
// combo without legs or with a leg that is not an option (or cannot be found) shows no option
// fields, and a sell at a negative price or an action other than BUY or SELL is shown with a
// warning. An unset limit or trigger price (the broker's unset marker, NaN) counts as 0. Prices
// show two decimals, and more when the price carries them (a sub-dollar tick of 0.0001).
//
// An order the order gate let through past the size limits because it only reduced what the
// account holds, and that no longer does, is marked on a line after the table.
//
// Each order's row is read from the host once and held natively, its cells' printed lines made
// as it is read; the table is sorted, totalled and laid out from them in one step, and Python
// values are made once, for the answer (a thousand working orders held the loop 308-425 ms
// through pandas; rows built as maps of Python values took 26-47 ms of it). The orders are read,
// and their event logs (a record each) logged before the table, in turns of the loop of
// BULK_TURN seconds: a thousand records logged in one step held it 35-65 ms more.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <halvix/frame.hpp>
#include <halvix/table_text.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr const char* kHelp = R"(Show all currently active orders with status and fills.

    Usage:
        orders [symbol...]

    Examples:
        # Show all active orders
        orders

        # Show orders for specific symbol
        orders AAPL
    )";

// The table's columns after the orders' ids (its labels), in its order.
enum Column : std::size_t {
    kParentId,
    kClientId,
    kAction,
    kSym,
    kPC,
    kDate,
    kStrike,
    kXchange,
    kOrderType,
    kStrategy,
    kParams,
    kVol,
    kQty,
    kCashQty,
    kFilled,
    kRem,
    kLmt,
    kAux,
    kTrail,
    kTif,
    kOutsideRth,
    kLreturn,
    kLcost,
    kOcc,
    kLegs,
    kColumnCount
};
constexpr std::array<const char*, kColumnCount> kColumns = {
    "parentId", "clientId", "action", "sym",     "PC",      "date",   "strike", "xchange", "orderType",
    "strategy", "params",   "vol",    "qty",     "cashQty", "filled", "rem",    "lmt",     "aux",
    "trail",    "tif",      "4-8",    "lreturn", "lcost",   "occ",    "legs"};

// The keys the rows are sorted by: expiry, symbol, strike, quantity and side.
enum Key : std::size_t { kKeyDate, kKeySym, kKeyStrike, kKeyQty, kKeyAction, kKeyCount };

std::string text(nb::handle value) {
    return vk::str(value);
}

nb::handle blank_text() {
    static const nb::handle blank = nb::str("").release();
    return blank;
}

// A cell as the table shows it: its value in the answer and its printed line.
struct Shown {
    nb::object value = nb::borrow(blank_text());
    halvix::Line line = halvix::object_text("", 0);
};

// A cell with no value (None, NaN): shown, and answered, as "".
bool no_value(nb::handle v) {
    return v.is_none() || (nb::isinstance<nb::float_>(v) && std::isnan(vk::float_value(v)));
}

Shown text_cell(std::string shown) {
    if (shown.empty()) return {};
    Shown out{.value = vk::pystr(shown)};
    out.line = halvix::object_text(shown);
    return out;
}

// A value shown as it is held (a text, a number, the host's own object); nothing for none.
Shown held_cell(nb::handle v) {
    if (no_value(v)) return {};
    return {.value = nb::borrow(v), .line = halvix::cell_text(v)};
}

// A count, as format(v, ",.0f") writes it; nothing for none, zero or an empty text.
Shown count_cell(nb::handle v) {
    if (no_value(v) || !vk::truthy(v) || (nb::isinstance<nb::str>(v) && nb::len(v) == 0)) return {};
    if (nb::isinstance<nb::float_>(v)) return text_cell(cmd::fixed_text(vk::float_value(v), 0));
    if (nb::isinstance<nb::int_>(v) && !nb::isinstance<nb::bool_>(v))
        if (const std::optional<long long> whole = vk::long_long_or_nothing(v))
            return text_cell(cmd::fixed_text(static_cast<double>(*whole), 0));
    return held_cell(vk::builtin("format")(v, ",.0f"));
}

// A price of the order as ",.2f" writes it, but with the decimals beyond two that it carries (to
// six): a sub-dollar limit on a tick of 0.0001 reads 0.4351, never the 0.44 it does not hold. The
// decimals are those of the price's shortest text once held to six places, so that the noise of
// a sum (229.60000000000002) is no decimal of it.
Shown price_cell(double price) {
    const double held = std::round(price * 1e6) / 1e6;
    std::array<char, 64> text{};
    const auto [end, error] =
        std::to_chars(text.data(), text.data() + text.size(), held, std::chars_format::fixed);
    const std::string_view shortest(text.data(), error == std::errc() ? end - text.data() : 0);
    const std::size_t point = shortest.find('.');
    const std::size_t decimals = point == std::string_view::npos ? 0 : shortest.size() - point - 1;
    const std::size_t places = std::clamp<std::size_t>(decimals, 2, 6);
    return text_cell(cmd::fixed_text(price, static_cast<int>(places)));
}

// A price as the amount step reads it: a number, 0 for an empty, zero or unset price.
double price_of(nb::handle value) {
    if (!cmd::helpers::isset(value)) return 0.0;
    if (nb::isinstance<nb::str>(value) && nb::len(value) == 0) return 0.0;
    return vk::to_double(value);
}

bool is_combo(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Bag">()) ||
           text(contract.attr("secType"_id)) == "BAG";
}

bool is_option(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Option">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.FuturesOption">());
}

// One order's row as the table shows it, the keys it is sorted by, what it brings in and costs,
// and what its event log is headed by.
struct Row {
    nb::object id, trade;
    std::array<Shown, kColumnCount> cells;
    std::vector<cmd::Cell> keys = std::vector<cmd::Cell>(kKeyCount);
    double lmt = 0.0, aux = 0.0;  // its limit and trigger prices as the amounts read them
    double lreturn = 0.0, lcost = 0.0;
    nb::object log;  // the order's event log, of which its first `logged` entries were read
    std::size_t logged = 0;
};

// "sym", the option fields and "occ" of the order in hand.
void symbol_details(nb::handle contract, Row& row) {
    const nb::object symbol = contract.attr("symbol"_id);
    row.cells[kSym] = held_cell(symbol);
    row.keys[kKeySym] = cmd::Cell::of(symbol);
    const std::string secType = text(contract.attr("secType"_id));
    if (secType == "OPT" || secType == "FOP" || secType == "WAR") {
        nb::dict fields;
        vk::import("velkor.helpers").attr("parseContractOptionFields")(contract, fields);
        constexpr std::array<std::pair<Column, const char*>, 3> kFields = {
            {{kPC, "PC"}, {kDate, "date"}, {kStrike, "strike"}}};
        for (const auto& [column, key] : kFields) {
            if (!fields.contains(key)) continue;
            const nb::object value = fields[key];
            row.cells[column] = held_cell(value);
            if (column == kDate) row.keys[kKeyDate] = cmd::Cell::of(value);
            if (column == kStrike) row.keys[kKeyStrike] = cmd::Cell::of(value);
        }
    }
    if (is_option(contract)) {
        std::string compact;
        for (char c : text(contract.attr("localSymbol"_id)))
            if (c != ' ') compact += c;
        row.cells[kOcc] = text_cell(std::move(compact));
    }
}

std::string join_params(nb::handle params) {
    std::string out;
    bool first = true;
    for (nb::handle entry : params) {
        if (!first) out += ", ";
        first = false;
        out += text(entry.attr("tag")) + "=" + text(entry.attr("value"));
    }
    return out;
}

// A value the broker may leave unset, shown as `shown` makes it; nothing when unset.
template <class Make>
Shown when_set(nb::handle value, Make&& shown) {
    return cmd::helpers::isset(value) ? shown(value) : Shown{};
}

// int(v): an int as it is.
nb::object whole(nb::object v) {
    const bool held = nb::isinstance<nb::int_>(v) && !nb::isinstance<nb::bool_>(v);
    return held ? v : nb::object(vk::builtin("int")(v));
}

void order_fields(nb::handle trade, Row& row) {
    const nb::object order = trade.attr("order"_id);
    const nb::object status = trade.attr("orderStatus"_id);
    auto& cells = row.cells;
    cells[kXchange] = held_cell(trade.attr("contract"_id).attr("exchange"_id));
    const nb::object action = order.attr("action"_id);
    cells[kAction] = held_cell(action);
    row.keys[kKeyAction] = cmd::Cell::of(action);
    cells[kOrderType] = held_cell(order.attr("orderType"_id));
    cells[kStrategy] = held_cell(order.attr("algoStrategy"_id));
    cells[kParams] = text_cell(join_params(order.attr("algoParams"_id)));
    cells[kVol] = when_set(order.attr("volatility"_id), held_cell);
    const nb::object quantity = order.attr("totalQuantity"_id);
    cells[kQty] = count_cell(quantity);
    row.keys[kKeyQty] = cmd::Cell::of(quantity);
    cells[kCashQty] = when_set(order.attr("cashQty"_id), [](nb::handle v) {
        return nb::isinstance<nb::float_>(v) ? text_cell(cmd::money_text(vk::float_value(v)))
                                             : held_cell(vk::builtin("format")(v, ",.2f"));
    });
    row.lmt = price_of(order.attr("lmtPrice"_id));
    row.aux = price_of(order.attr("auxPrice"_id));
    cells[kLmt] = price_cell(row.lmt);
    cells[kAux] = price_cell(row.aux);
    cells[kTrail] =
        when_set(order.attr("trailStopPrice"_id), [](nb::handle v) { return price_cell(price_of(v)); });
    cells[kTif] = held_cell(order.attr("tif"_id));
    cells[kParentId] = count_cell(whole(status.attr("parentId"_id)));
    cells[kClientId] = count_cell(whole(status.attr("clientId"_id)));
    const nb::object remaining = status.attr("remaining"_id);
    cells[kRem] = count_cell(remaining);
    cells[kFilled] = nb::isinstance<nb::float_>(quantity) && nb::isinstance<nb::float_>(remaining)
                         ? count_cell(nb::float_(vk::float_value(quantity) - vk::float_value(remaining)))
                         : count_cell(quantity - remaining);
    const nb::object outsideRth = order.attr("outsideRth"_id);
    if (!no_value(outsideRth) && vk::truthy(outsideRth)) cells[kOutsideRth] = held_cell(vk::true_object());
}

// One leg as the agreement test compares it: right, date ("YYYY-MM-DD") and strike.
struct LegSummary {
    std::string right, date;
    double strike = 0.0;
    bool operator==(const LegSummary&) const = default;
};

// The second word of an option leg's local symbol: YYMMDD, then the right letter nine
// characters from the end, then the strike in thousandths (eight digits). Anything else, or
// a date that is no calendar date, reads as no option.
std::optional<LegSummary> read_option_word(const std::string& word) {
    if (word.size() < 15) return std::nullopt;
    const std::string_view text(word);
    const auto yy = vk::digits_value(text.substr(0, 2));
    const auto mm = vk::digits_value(text.substr(2, 2));
    const auto dd = vk::digits_value(text.substr(4, 2));
    const auto thousandths = vk::digits_value(text.substr(text.size() - 8));
    if (!yy || !mm || !dd || !thousandths) return std::nullopt;
    const char right = word[word.size() - 9];
    if (!std::isalpha(static_cast<unsigned char>(right))) return std::nullopt;
    const auto year = static_cast<long>(2000 + *yy);
    const auto month = static_cast<long>(*mm);
    const auto day = static_cast<long>(*dd);
    try {
        vk::import("datetime").attr("date")(year, month, day);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    const std::string date = "20" + word.substr(0, 2) + "-" + word.substr(2, 2) + "-" + word.substr(4, 2);
    return LegSummary{std::string(1, right), date,
                      vk::round_half_even(static_cast<double>(*thousandths) / 1000.0, 2)};
}

LegSummary summarize_leg(nb::handle legContract, nb::handle cached) {
    if (legContract.is_none() || cached.is_none()) return {};
    if (nb::isinstance(legContract, vk::cached<"ib_async.FuturesOption">())) return {};
    const nb::list words = nb::list(nb::str(cached.attr("localSymbol")).attr("split")());
    if (nb::len(words) < 2) return {};
    return read_option_word(vk::str(words[1])).value_or(LegSummary{});
}

// The combo step: resolves each leg through the host, writes the legs' common right, date
// and strike and the combo's name; answers the mean leg multiplier (0 without legs).
vk::Coro combo_legs(nb::object state, nb::object trade, Row& row) {
    const nb::object contract = trade.attr("contract");
    const nb::object legs = contract.attr("comboLegs");
    const nb::object cache = state.attr("conIdCache");
    std::vector<LegSummary> summaries;
    double total = 0.0;
    for (nb::handle leg : legs) {
        const nb::object conId = leg.attr("conId");
        nb::object legContract = cache.attr("get")(conId);
        if (legContract.is_none()) {
            const nb::object wanted = vk::cached<"ib_async.Contract">()("conId"_a = conId);
            const nb::object found = co_await state.attr("qualify")(wanted);
            if (nb::len(found) != 1)
                vk::raise(PyExc_ValueError, "Expected one contract for leg {}, got {}", conId,
                          nb::len(found));
            legContract = product::is_qualified(found[0]) ? nb::object(found[0]) : nb::none();
        }
        total += legContract.is_none() ? 1.0 : product::multiplier_of(legContract, {.when_empty = 1.0});
        summaries.push_back(summarize_leg(legContract, cache.attr("get")(conId)));
    }
    const size_t count = summaries.size();
    if (count > 0) {
        const LegSummary& first = summaries.front();
        bool sameRight = true, sameDate = true, sameStrike = true;
        for (const LegSummary& s : summaries) {
            sameRight = sameRight && s.right == first.right;
            sameDate = sameDate && s.date == first.date;
            sameStrike = sameStrike && s.strike == first.strike;
        }
        if (sameRight) row.cells[kPC] = text_cell(first.right);
        if (sameDate) {
            row.cells[kDate] = text_cell(first.date);
            row.keys[kKeyDate] = cmd::Cell::text(first.date);
        }
        if (sameStrike) {
            row.cells[kStrike] = {.value = nb::float_(first.strike),
                                  .line = halvix::float_text(first.strike)};
            row.keys[kKeyStrike] = cmd::Cell::real(first.strike);
        }
    }
    row.cells[kLegs] = held_cell(state.attr("nameForContract")(contract));
    co_return nb::float_(count > 0 ? total / static_cast<double>(count) : 0.0);
}

// What the order brings in (`lreturn`) or costs (`lcost`) at its trigger or limit price.
void amounts(nb::handle trade, double totalMultiplier, Row& row) {
    const nb::object order = trade.attr("order"_id);
    double multiplier = totalMultiplier;
    if (multiplier == 0.0) {
        multiplier = product::multiplier_of(trade.attr("contract"_id), {.when_empty = 1.0});
        if (multiplier == 0.0) multiplier = 1.0;
    }
    const double lmtPrice = row.lmt, auxPrice = row.aux;
    const double quantity = vk::to_double(order.attr("totalQuantity"_id));
    const double price = auxPrice != 0.0 ? auxPrice : lmtPrice;
    const double pq = quantity * price * multiplier;
    const std::string action = text(order.attr("action"_id));
    if (action == "SELL") {
        if (price < 0) vk::log::warning("How is your order trigger price negative? Order: {}", order);
        row.lreturn = pq;
    } else if (action == "BUY") {
        if (lmtPrice < 0)
            row.lreturn = -pq;
        else
            row.lcost = pq;
    } else {
        vk::log::warning("How did you get a non-BUY AND non-SELL order action? Got: {}", order);
    }
    // An amount that is no number (an unset quantity) shows as none, and counts as none in the
    // Total.
    row.cells[kLreturn] = text_cell(cmd::money_text(std::isnan(row.lreturn) ? 0.0 : row.lreturn));
    row.cells[kLcost] = text_cell(cmd::money_text(std::isnan(row.lcost) ? 0.0 : row.lcost));
}

// numpy's sum of the numbers, NaN counted as nothing (the bits the frame's sum had).
double sum_of(std::vector<double> values) {
    for (double& v : values)
        if (std::isnan(v)) v = 0.0;
    const nb::bytes raw(values.data(), values.size() * sizeof(double));
    return nb::cast<double>(vk::attr_path<"numpy.frombuffer">()(raw, "dtype"_a = "float64").attr("sum")());
}

// The answer (a record a row, the Total last) and the printed table of the rows in `order`.
struct Table {
    nb::list records;
    halvix::TextTable printed;
};

Table table_of(std::vector<Row>& rows, const std::vector<std::size_t>& order) {
    std::vector<double> lreturns, lcosts;
    for (const Row& row : rows) {
        lreturns.push_back(row.lreturn);
        lcosts.push_back(row.lcost);
    }
    Row total{.id = nb::str("Total")};
    total.cells[kLreturn] = text_cell(cmd::money_text(sum_of(std::move(lreturns))));
    total.cells[kLcost] = text_cell(cmd::money_text(sum_of(std::move(lcosts))));
    std::vector<Row*> shown;
    for (std::size_t at : order) shown.push_back(&rows[at]);
    shown.push_back(&total);

    Table out;
    const nb::handle idKey = "id"_id;
    std::array<nb::object, kColumnCount> keys;
    nb::dict blank;  // a record's keys in the columns' order, each row's copied from it
    blank[idKey] = nb::none();
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        keys[i] = nb::str(kColumns[i]);
        blank[keys[i]] = nb::none();
    }
    halvix::TextTable& printed = out.printed;
    printed.index.add({});
    printed.columns.resize(kColumnCount);
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        printed.columns[i].lines.reserve(shown.size() + 1);
        printed.columns[i].add(halvix::line_of(kColumns[i]));
    }
    for (Row* row : shown) {
        printed.index.add(halvix::line_of(text(nb::str(row->id))));
        nb::dict record = vk::dict_copy(blank);
        vk::dict_store(record, idKey, row->id);
        for (std::size_t i = 0; i < kColumnCount; ++i) {
            Shown& cell = row->cells[i];
            vk::dict_store(record, keys[i], cell.value);
            printed.columns[i].add(std::move(cell.line));
        }
        out.records.append(record);
    }
    return out;
}

// Each listed order's event log as one record: its heading, then a line for each entry (a
// thousand working orders logged three thousand records, most of what the line cost), in turns
// of the loop.
vk::Coro print_event_logs(std::vector<Row>& rows, product::Pace& turns) {
    for (const Row& row : rows) {
        if (turns.due()) {
            co_await vk::sleep(0);
            turns.resume();
        }
        const std::string tag = "[" + text(nb::str(row.id)) + " :: " + text(nb::str(row.cells[kSym].value)) +
                                " :: " + text(row.cells[kOcc].value) + "]";
        std::string lines = tag + " EVENT LOG";
        for (std::size_t i = 0; i < row.logged && i < nb::len(row.log); ++i) {
            const nb::object entry = row.log[i];
            lines += "\n" + tag + " " + text(nb::str(entry.attr("time"_id))) + ": " +
                     text(nb::str(entry.attr("status"_id))) + " \u2014\u00a0" +
                     text(nb::str(entry.attr("message"_id)));
        }
        vk::log::info("{}", lines);
    }
    co_return nb::none();
}

nb::object symbols_prefix(nb::handle symbols) {
    if (nb::len(symbols) == 0) return nb::str("");
    const nb::object words = vk::builtin("sorted")(symbols);
    return nb::str("[{}] ").attr("format")(nb::str(", ").attr("join")(words));
}

// Marks, on a line after the table, each listed order the order gate let through past the size
// limits because it only reduced what the account holds, and that no longer does.
void mark_outgrown(nb::handle ib, const std::vector<Row>& rows) {
    if (!nb::hasattr(ib, "outgrown")) return;
    std::unordered_set<const PyObject*> shown;  // the listed trades, each itself
    for (const Row& row : rows) shown.insert(row.trade.ptr());
    for (nb::handle found : ib.attr("outgrown")()) {
        const nb::object trade = found[0];
        if (!shown.contains(trade.ptr())) continue;
        vk::log::warning(
            "[{} :: {}] No longer only reduces what the account holds, as it did when let through past the "
            "size limits: filled, it would open {}",
            trade.attr("order").attr("orderId"), trade.attr("contract").attr("localSymbol"), found[1]);
    }
}

vk::Coro run(nb::object self) {
    product::Pace turns = cmd::bulk_turns();
    const nb::object state = self.attr("state");
    const nb::object ords = self.attr("ib").attr("openTrades")();
    nb::object symbols = self.attr("symbols");
    const bool showDetails = vk::contains(symbols, nb::str("show"));
    if (showDetails) {
        symbols = vk::builtin("set")(symbols);
        symbols.attr("discard")("show");
        self.attr("symbols") = symbols;
    }
    const bool filtered = nb::len(symbols) > 0;
    std::vector<Row> rows;
    rows.reserve(nb::len(ords));
    for (nb::handle o : ords) {
        // The orders are read in turns too (a trade dumped for `show` takes a tenth of a
        // millisecond, and an account may list thousands): each row as its order stood when read.
        if (turns.due()) {
            co_await vk::sleep(0);
            turns.resume();
        }
        const nb::object trade = nb::borrow(o);
        const nb::object tradeLog = trade.attr("log"_id);
        if (!showDetails && nb::len(tradeLog) > 0 &&
            text(tradeLog[nb::len(tradeLog) - 1].attr("status"_id)) == "Inactive")
            continue;
        if (showDetails) vk::log::info("{}", vk::import("prettyprinter").attr("pformat")(trade));
        const nb::object contract = trade.attr("contract"_id);
        if (filtered && !vk::contains(symbols, contract.attr("symbol"_id))) continue;
        Row row{.id = trade.attr("order"_id).attr("orderId"_id),
                .trade = trade,
                .log = tradeLog,
                .logged = nb::len(tradeLog)};
        symbol_details(contract, row);
        order_fields(trade, row);
        double totalMultiplier = 0.0;
        if (is_combo(contract)) {
            const nb::object mean = co_await combo_legs(state, trade, row).to_python();
            totalMultiplier = nb::cast<double>(mean);
        }
        amounts(trade, totalMultiplier, row);
        rows.push_back(std::move(row));
    }

    if (rows.empty()) {
        vk::log::info("{}No open orders exist for client id {}!", symbols_prefix(symbols),
                      state.attr("clientId"));
        co_return nb::list();
    }
    // By expiry, symbol, strike, quantity and side, each missing last, the list's own order kept
    // between equals.
    std::vector<const std::vector<cmd::Cell>*> keys;
    for (const Row& row : rows) keys.push_back(&row.keys);
    const std::vector<std::size_t> order = cmd::cells_sorted(keys, {{kKeyDate, cmd::Text},
                                                                    {kKeySym, cmd::Text},
                                                                    {kKeyStrike, cmd::Number},
                                                                    {kKeyQty, cmd::Number},
                                                                    {kKeyAction, cmd::Text}});
    co_await print_event_logs(rows, turns).to_python();
    // The table in one step, without waits: as the orders were read.
    Table table = table_of(rows, order);
    halvix::print_table(table.printed);
    mark_outgrown(self.attr("ib"), rows);
    co_return table.records;
}

}  // namespace

VK_MODULE(orders, m) {
    nb::object setOfStr = vk::builtin("set").attr("__class_getitem__")(vk::builtin("str"));
    cmd::Command(m, "IOpOrders", {"orders"})
        .help(kHelp)
        .gateway()
        .arg("*symbols", {.shown_as = "symbol",
                          .help = "Filter to specific symbols (optional). Multiple symbols allowed.",
                          .convert = vk::builtin("set"),
                          .annotation = setOfStr})
        .run(&run);
    // Seconds of the loop the orders are read, or their event logs logged, in before the loop
    // gets a turn.
    m.attr("BULK_TURN") = nb::float_(0.01);
}
