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
// The table is sorted, totalled and printed natively in one step, as the pandas frame it replaces
// showed it: a thousand working orders held the loop 308-425 ms through pandas.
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
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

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

constexpr const char* kColumns[] = {"id",      "parentId", "clientId",  "action",   "sym",    "PC",    "date",
                                    "strike",  "xchange",  "orderType", "strategy", "params", "vol",   "qty",
                                    "cashQty", "filled",   "rem",       "lmt",      "aux",    "trail", "tif",
                                    "4-8",     "lreturn",  "lcost",     "occ",      "legs"};

std::string text(nb::handle value) {
    return vk::str(value);
}

nb::object money(nb::handle value) {
    return vk::builtin("format")(value, ",.2f");
}

// A price of the order as ",.2f" writes it, but with the decimals beyond two that it carries (to
// six): a sub-dollar limit on a tick of 0.0001 reads 0.4351, never the 0.44 it does not hold. The
// decimals are those of the price's shortest text once held to six places, so that the noise of
// a sum (229.60000000000002) is no decimal of it.
nb::object order_price(double price) {
    const double held = std::round(price * 1e6) / 1e6;
    std::array<char, 64> text{};
    const auto [end, error] =
        std::to_chars(text.data(), text.data() + text.size(), held, std::chars_format::fixed);
    const std::string_view shortest(text.data(), error == std::errc() ? end - text.data() : 0);
    const std::size_t point = shortest.find('.');
    const std::size_t decimals = point == std::string_view::npos ? 0 : shortest.size() - point - 1;
    const std::size_t places = std::clamp<std::size_t>(decimals, 2, 6);
    return vk::builtin("format")(nb::float_(price), nb::str(",.{}f").format(places));
}

// A price as the amount step reads it: a number, 0 for an empty, zero or unset price.
double price_of(nb::handle value) {
    if (!cmd::helpers::isset(value)) return 0.0;
    if (nb::isinstance<nb::str>(value) && nb::len(value) == 0) return 0.0;
    return nb::cast<double>(vk::builtin("float")(value));
}

bool is_combo(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Bag">()) || text(contract.attr("secType")) == "BAG";
}

bool is_option(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Option">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.FuturesOption">());
}

// "id", "sym", the option fields and "occ" of the order in hand.
void populate_symbol_details(nb::handle trade, nb::handle target) {
    const nb::object contract = trade.attr("contract");
    target["id"_s] = trade.attr("order").attr("orderId");
    target["sym"_s] = contract.attr("symbol");
    vk::import("velkor.helpers").attr("parseContractOptionFields")(contract, target);
    if (is_option(contract)) {
        const std::string local = text(contract.attr("localSymbol"));
        std::string compact;
        for (char c : local)
            if (c != ' ') compact += c;
        target["occ"_s] = nb::str(compact.c_str());
    } else {
        target["occ"_s] = nb::str("");
    }
}

nb::str join_params(nb::handle params) {
    std::string out;
    bool first = true;
    for (nb::handle entry : params) {
        if (!first) out += ", ";
        first = false;
        out += text(entry.attr("tag")) + "=" + text(entry.attr("value"));
    }
    return nb::str(out.c_str());
}

void write_order_fields(nb::handle trade, nb::dict& row) {
    const nb::object order = trade.attr("order");
    const nb::object status = trade.attr("orderStatus");
    row["xchange"] = trade.attr("contract").attr("exchange");
    row["action"] = order.attr("action");
    row["orderType"] = order.attr("orderType");
    row["strategy"] = order.attr("algoStrategy");
    row["params"] = join_params(order.attr("algoParams"));
    const nb::object vol = order.attr("volatility");
    row["vol"] = cmd::helpers::isset(vol) ? vol : nb::none();
    row["qty"] = order.attr("totalQuantity");
    const nb::object cashQty = order.attr("cashQty");
    row["cashQty"] = cmd::helpers::isset(cashQty) ? money(cashQty) : nb::none();
    row["lmt"] = order_price(price_of(order.attr("lmtPrice")));
    row["aux"] = order_price(price_of(order.attr("auxPrice")));
    const nb::object trail = order.attr("trailStopPrice");
    row["trail"] = cmd::helpers::isset(trail) ? order_price(price_of(trail)) : nb::none();
    row["tif"] = order.attr("tif");
    row["parentId"] = vk::builtin("int")(status.attr("parentId"));
    row["clientId"] = vk::builtin("int")(status.attr("clientId"));
    row["rem"] = status.attr("remaining");
    row["filled"] = order.attr("totalQuantity") - status.attr("remaining");
    row["4-8"] = order.attr("outsideRth");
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
    const nb::object strike = vk::builtin("round")(nb::float_(static_cast<double>(*thousandths) / 1000.0), 2);
    return LegSummary{std::string(1, right), date, nb::cast<double>(strike)};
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
vk::Coro combo_legs(nb::object state, nb::object trade, nb::dict row) {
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
        if (sameRight) row["PC"] = nb::str(first.right.c_str());
        if (sameDate) row["date"] = nb::str(first.date.c_str());
        if (sameStrike) row["strike"] = nb::float_(first.strike);
    }
    row["legs"] = state.attr("nameForContract")(contract);
    co_return nb::float_(count > 0 ? total / static_cast<double>(count) : 0.0);
}

// What the order brings in (`lreturn`) or costs (`lcost`) at its trigger or limit price.
void write_amounts(nb::handle trade, double totalMultiplier, nb::dict& row) {
    const nb::object order = trade.attr("order");
    double multiplier = totalMultiplier;
    if (multiplier == 0.0) {
        multiplier = product::multiplier_of(trade.attr("contract"), {.when_empty = 1.0});
        if (multiplier == 0.0) multiplier = 1.0;
    }
    const double lmtPrice = price_of(order.attr("lmtPrice"));
    const double auxPrice = price_of(order.attr("auxPrice"));
    const double quantity = nb::cast<double>(vk::builtin("float")(order.attr("totalQuantity")));
    const double price = auxPrice != 0.0 ? auxPrice : lmtPrice;
    const double pq = quantity * price * multiplier;
    nb::object lreturn = nb::int_(0), lcost = nb::int_(0);
    const std::string action = text(order.attr("action"));
    if (action == "SELL") {
        if (price < 0) vk::log::warning("How is your order trigger price negative? Order: {}", order);
        lreturn = nb::float_(pq);
    } else if (action == "BUY") {
        if (lmtPrice < 0)
            lreturn = nb::float_(-pq);
        else
            lcost = nb::float_(pq);
    } else {
        vk::log::warning("How did you get a non-BUY AND non-SELL order action? Got: {}", order);
    }
    row["lreturn"] = lreturn;
    row["lcost"] = lcost;
}

nb::object count_cell(nb::handle v) {
    if (!vk::truthy(v) || (nb::isinstance<nb::str>(v) && nb::len(v) == 0)) return nb::str("");
    return vk::builtin("format")(v, ",.0f");
}

nb::object amount_cell(nb::handle v) {
    return vk::builtin("format")(vk::builtin("float")(v), ",.2f");
}

nb::object flag_cell(nb::handle v) {
    return vk::truthy(v) ? nb::object(nb::bool_(true)) : nb::object(nb::str(""));
}

// A cell with no value (None, NaN): shown, and answered, as "".
bool no_value(nb::handle v) {
    return v.is_none() || (nb::isinstance<nb::float_>(v) && std::isnan(nb::cast<double>(v)));
}

// A cell as a number, as pandas' to_numeric(errors="coerce") reads it: NaN for anything else.
double number(nb::handle v) {
    if (nb::isinstance<nb::float_>(v) || nb::isinstance<nb::int_>(v)) return vk::to_double(v);
    return std::numeric_limits<double>::quiet_NaN();
}

// numpy's sum of the numbers, NaN counted as nothing (the bits the frame's sum had).
nb::object sum_of(const std::vector<double>& values) {
    nb::list numbers;
    for (double v : values) numbers.append(nb::float_(std::isnan(v) ? 0.0 : v));
    return nb::float_(
        nb::cast<double>(vk::import("numpy").attr("array")(numbers, "dtype"_a = "float64").attr("sum")()));
}

// The value a column of the table shows for a row, "" for none, each column's text made.
nb::object shown(const nb::dict& row, const char* column) {
    const nb::object v = row.contains(column) ? nb::object(row[column]) : nb::none();
    const std::string_view name(column);
    if (name == "lreturn" || name == "lcost") return amount_cell(no_value(v) ? nb::object(nb::int_(0)) : v);
    if (no_value(v)) return nb::str("");
    if (name == "qty" || name == "filled" || name == "rem" || name == "clientId" || name == "parentId")
        return count_cell(v);
    if (name == "4-8") return flag_cell(v);
    return v;
}

// Each listed order's event log as one record: its heading, then a line for each entry (a
// thousand working orders logged three thousand records, most of what the line cost).
void print_event_logs(const nb::list& logs) {
    for (nb::handle record : logs) {
        const nb::object id = record["id"], sym = record["sym"], occ = record["occ"];
        const nb::str tag = nb::str("[{} :: {} :: {}]").format(id, sym, occ);
        nb::list lines;
        lines.append(tag + nb::str(" EVENT LOG"));
        for (nb::handle entry : record["logs"])
            lines.append(nb::str("{} {}: {} \u2014\u00a0{}")
                             .format(tag, entry.attr("time"), entry.attr("status"), entry.attr("message")));
        vk::log::info("{}", nb::str("\n").attr("join")(lines));
    }
}

nb::object symbols_prefix(nb::handle symbols) {
    if (nb::len(symbols) == 0) return nb::str("");
    const nb::object words = vk::builtin("sorted")(symbols);
    return nb::str("[{}] ").attr("format")(nb::str(", ").attr("join")(words));
}

// Marks, on a line after the table, each listed order the order gate let through past the size
// limits because it only reduced what the account holds, and that no longer does.
void mark_outgrown(nb::handle ib, nb::handle listed) {
    if (!nb::hasattr(ib, "outgrown")) return;
    std::unordered_set<const PyObject*> shown;  // the listed trades, each itself
    for (nb::handle each : listed) shown.insert(each.ptr());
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
    const nb::object state = self.attr("state");
    const nb::object ords = self.attr("ib").attr("openTrades")();
    nb::list populate, logs, listed;
    nb::object symbols = self.attr("symbols");
    const bool showDetails = vk::contains(symbols, nb::str("show"));
    if (showDetails) {
        symbols = vk::builtin("set")(symbols);
        symbols.attr("discard")("show");
        self.attr("symbols") = symbols;
    }
    for (nb::handle o : ords) {
        const nb::object trade = nb::borrow(o);
        const nb::object tradeLog = trade.attr("log");
        if (!showDetails && nb::len(tradeLog) > 0 &&
            text(tradeLog[nb::len(tradeLog) - 1].attr("status")) == "Inactive")
            continue;
        if (showDetails) vk::log::info("{}", vk::import("prettyprinter").attr("pformat")(trade));
        nb::dict row, record;
        if (nb::len(symbols) > 0 && !vk::contains(symbols, trade.attr("contract").attr("symbol"))) continue;
        populate_symbol_details(trade, row);
        populate_symbol_details(trade, record);
        write_order_fields(trade, row);
        double totalMultiplier = 0.0;
        if (is_combo(trade.attr("contract"))) {
            const nb::object mean = co_await combo_legs(state, trade, row).to_python();
            totalMultiplier = nb::cast<double>(mean);
        }
        write_amounts(trade, totalMultiplier, row);
        record["logs"] = tradeLog;
        listed.append(trade);
        populate.append(row);
        logs.append(record);
    }

    if (nb::len(populate) == 0) {
        vk::log::info("{}No open orders exist for client id {}!", symbols_prefix(symbols),
                      state.attr("clientId"));
        co_return nb::list();
    }
    // The table in one step, without waits: sorted, totalled and printed natively.
    std::vector<nb::dict> rows;
    for (nb::handle row : populate) rows.push_back(nb::borrow<nb::dict>(row));
    // By expiry, symbol, strike, quantity and side, each missing last, the list's own order kept
    // between equals.
    const std::vector<std::size_t> order = cmd::rows_sorted(rows, {{"date", cmd::Text},
                                                                   {"sym", cmd::Text},
                                                                   {"strike", cmd::Number},
                                                                   {"qty", cmd::Number},
                                                                   {"action", cmd::Text}});
    nb::dict totals;
    for (const char* column : {"lreturn", "lcost"}) {
        std::vector<double> values;
        for (const nb::dict& row : rows)
            values.push_back(row.contains(column) ? number(row[column])
                                                  : std::numeric_limits<double>::quiet_NaN());
        totals[column] = sum_of(values);
    }
    nb::list columns, labels, cells, records;
    for (const char* name : kColumns)
        if (std::string_view(name) != "id") columns.append(nb::str(name));
    auto add = [&](nb::object label, const nb::dict& row) {
        nb::list line;
        nb::dict record;
        record["id"] = label;
        for (nb::handle name : columns) {
            const nb::object v = shown(row, nb::cast<std::string>(name).c_str());
            line.append(v);
            record[name] = v;
        }
        labels.append(label);
        cells.append(line);
        records.append(record);
    };
    for (std::size_t i : order)
        add(rows[i].contains("id") ? nb::object(rows[i]["id"]) : nb::str(""), rows[i]);
    add(nb::str("Total"), totals);

    print_event_logs(logs);
    halvix::print_table(columns, labels, cells);
    mark_outgrown(self.attr("ib"), listed);
    co_return records;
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
}
