// The `orders` command: the account's open orders, one row each with their prices, quantities,
// option fields and combo legs, a Total of what they bring in and what they cost, and the event
// log of every listed order (printed before the table, in the broker's order).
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
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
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

nb::object column_list() {
    nb::list columns;
    for (const char* name : kColumns) columns.append(nb::str(name));
    return columns;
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

void map_column(nb::object& df, const char* column, nb::object (*fn)(nb::handle)) {
    df[column] = df[column].attr("map")(nb::cpp_function(fn));
}

void print_event_logs(const nb::list& logs) {
    for (nb::handle record : logs) {
        const nb::object id = record["id"], sym = record["sym"], occ = record["occ"];
        vk::log::info("[{} :: {} :: {}] EVENT LOG", id, sym, occ);
        for (nb::handle entry : record["logs"])
            vk::log::info("[{} :: {} :: {}] {}: {} \u2014\u00a0{}", id, sym, occ, entry.attr("time"),
                          entry.attr("status"), entry.attr("message"));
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
    for (nb::handle found : ib.attr("outgrown")()) {
        const nb::object trade = found[0];
        bool shown = false;
        for (nb::handle each : listed) shown = shown || each.is(trade);
        if (!shown) continue;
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

    nb::handle pd = vk::import("pandas");
    nb::object df = pd.attr("DataFrame")(populate, "columns"_a = column_list());
    if (nb::len(df) == 0) {
        vk::log::info("{}No open orders exist for client id {}!", symbols_prefix(symbols),
                      state.attr("clientId"));
        co_return nb::list();
    }
    nb::list sortKeys;
    for (const char* key : {"date", "sym", "strike", "qty", "action"}) sortKeys.append(nb::str(key));
    df = df.attr("sort_values")(sortKeys, "na_position"_a = "last", "kind"_a = "stable");
    df = df.attr("set_index")("id");
    nb::object lreturn = pd.attr("to_numeric")(df["lreturn"], "errors"_a = "coerce");
    nb::object lcost = pd.attr("to_numeric")(df["lcost"], "errors"_a = "coerce");
    nb::dict totals;
    totals["lreturn"] = lreturn.attr("sum")();
    totals["lcost"] = lcost.attr("sum")();
    df = vk::import("velkor.cmds.utils").attr("addRowSafe")(df, "Total", totals);
    df = df.attr("astype")(vk::builtin("object"));
    df = df.attr("where")(df.attr("notna")(), "");
    map_column(df, "lreturn", &amount_cell);
    map_column(df, "lcost", &amount_cell);
    for (const char* column : {"qty", "filled", "rem", "clientId", "parentId"})
        map_column(df, column, &count_cell);
    map_column(df, "4-8", &flag_cell);

    print_event_logs(logs);
    halvix::printFrame(df);
    mark_outgrown(self.attr("ib"), listed);

    df.attr("index").attr("name") = "id";
    df = df.attr("reset_index")();
    co_return df.attr("to_dict")("records");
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
