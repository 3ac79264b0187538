// The per-fill columns of the fill table (time in the display zone, commission per share,
// trade total, running day profit, commission shares), the summary per order, and the
// summary rows "sum", "sum-buy", "sum-sell", "profit", "med" and "mean".
#include <cmath>

#include "velkor/cmds/portfolio/executions/executions.hpp"

namespace velkor::executions {
using namespace nb::literals;

namespace {

constexpr const char* kMoneyColumns[] = {"c_each",     "shares",      "price",     "avgPrice",
                                         "commission", "realizedPNL", "RPNL_each", "total",
                                         "dayProfit",  "c_pct",       "c_pct_RPNL"};

bool missing(nb::handle v) {
    if (v.is_none()) return true;
    if (nb::isinstance<nb::float_>(v)) return std::isnan(nb::cast<double>(v));
    if (nb::isinstance<nb::str>(v)) return false;
    return vk::truthy(pandas().attr("isna")(v));
}

// Client and order ids as text: the id 0 is the empty text.
nb::object id_text(nb::handle v) {
    if (missing(v) || !vk::truthy(v)) return nb::str("");
    return nb::str(vk::builtin("int")(v));
}

nb::object multiplier_number(nb::handle v) {
    if (missing(v) || (nb::isinstance<nb::str>(v) && nb::len(v) == 0)) return nb::float_(1.0);
    return vk::builtin("float")(v);
}

nb::object numbers(nb::handle column) {
    return pandas().attr("to_numeric")(column, "errors"_a = "coerce");
}

nb::dict reduce(nb::handle df, std::initializer_list<const char*> columns, const char* how) {
    nb::dict row;
    for (const char* column : columns) row[column] = numbers(df[column]).attr(how)();
    return row;
}

nb::object add_row(nb::handle df, const char* label, const nb::dict& row) {
    return vk::import("velkor.cmds.utils").attr("addRowSafe")(df, label, row);
}

void format_money(nb::handle df, nb::handle column) {
    df[column] = df[column].attr("map")(nb::cpp_function(&price_text));
}

// One row per (orderId, side, localSymbol): its first date, start and finish times, mean
// price, quantity, total, commission, mean commission per share, duration and commission share.
nb::object by_trade(nb::handle df) {
    nb::dict how;
    how["date"] = names({"min"});
    how["time"] = names({"min", "max"});
    how["price"] = names({"mean"});
    how["shares"] = names({"sum"});
    how["total"] = names({"sum"});
    how["commission"] = names({"sum"});
    how["c_each"] = names({"mean"});
    nb::object trades =
        df.attr("groupby")(names({"orderId", "side", "localSymbol"}), "sort"_a = true).attr("agg")(how);
    const nb::handle pd = pandas();
    trades.attr("columns") = pd.attr("MultiIndex")
                                 .attr("from_tuples")(listed(
                                     nb::make_tuple("date", "min"), nb::make_tuple("time", "start"),
                                     nb::make_tuple("time", "finish"), nb::make_tuple("price", "mean"),
                                     nb::make_tuple("shares", "sum"), nb::make_tuple("total", "sum"),
                                     nb::make_tuple("commission", "sum"), nb::make_tuple("c_each", "mean")));
    const nb::object start =
        pd.attr("to_datetime")(trades[nb::make_tuple("time", "start")], "format"_a = "%H:%M:%S");
    const nb::object finish =
        pd.attr("to_datetime")(trades[nb::make_tuple("time", "finish")], "format"_a = "%H:%M:%S");
    trades[nb::make_tuple("duration", "")] = (finish - start).attr("dt").attr("seconds");
    const nb::object commission = trades[nb::make_tuple("commission", "sum")];
    trades[nb::make_tuple("c_pct", "")] = commission / (trades[nb::make_tuple("total", "sum")] + commission);
    for (auto [column, how] : {std::pair{"price", "mean"},
                               {"shares", "sum"},
                               {"total", "sum"},
                               {"commission", "sum"},
                               {"c_each", "mean"}})
        format_money(trades, nb::make_tuple(column, how));
    return trades;
}

}  // namespace

nb::object price_text(nb::handle value) {
    nb::object v = missing(value) ? nb::object(nb::int_(0)) : nb::borrow(value);
    if (nb::isinstance<nb::float_>(v) && std::isinf(nb::cast<double>(v))) return nb::str(v);
    return vk::import("halvix.numeric").attr("fmtPrice")(v);
}

Tables derive_columns(nb::object df) {
    df = df.attr("loc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                       df.attr("columns").attr("duplicated")().attr("__invert__")())];
    df = df.attr("copy")();
    const nb::object zone = cmd::helpers::use_tz();
    const nb::object stamps =
        pandas().attr("to_datetime")(df["time"], "utc"_a = true).attr("dt").attr("tz_convert")(zone);
    df["timestamp"] = stamps;
    df["date"] = stamps.attr("dt").attr("strftime")("%Y-%m-%d");
    df["time"] = stamps.attr("dt").attr("strftime")("%H:%M:%S");

    const nb::object shares = df["shares"], commission = df["commission"], realized = df["realizedPNL"];
    df["c_each"] = commission / shares;
    for (const char* column : {"clientId", "orderId"})
        df[column] = df[column].attr("map")(nb::cpp_function(&id_text));
    df["multiplier"] =
        df["multiplier"].attr("map")(nb::cpp_function(&multiplier_number)).attr("astype")("float64");
    df["total"] = (shares * df["avgPrice"]).attr("round")(2) * df["multiplier"];
    df["dayProfit"] = realized.attr("cumsum")();
    df["RPNL_each"] = realized / shares;
    df["c_pct"] = commission / (df["total"] + commission);
    const nb::object twice = commission * nb::int_(2);
    df["c_pct_RPNL"] = twice / (realized + twice);

    Tables out;
    out.byTrade = by_trade(df);
    out.byTimeProfit = df.attr("sort_values")(names({"time", "orderId", "secType", "side", "localSymbol"}),
                                              "kind"_a = "stable")
                           .attr("copy")();

    // Each summary row is computed from the table as the previous one left it.
    df = add_row(df, "sum", reduce(df, {"shares", "price", "commission", "total"}, "sum"));
    df = add_row(
        df, "sum-buy",
        reduce(df[df["side"].attr("__eq__")("BOT")], {"shares", "price", "commission", "total"}, "sum"));
    df = add_row(
        df, "sum-sell",
        reduce(df[df["side"].attr("__eq__")("SLD")], {"shares", "price", "commission", "total"}, "sum"));
    const nb::object loc = df.attr("loc");
    for (const char* column : {"total", "price"})
        loc[nb::make_tuple("profit", column)] =
            loc[nb::make_tuple("sum-sell", column)] - loc[nb::make_tuple("sum-buy", column)];
    df = add_row(df, "med", reduce(df, {"c_each", "shares", "price"}, "median"));
    df = add_row(df, "mean", reduce(df, {"c_each", "shares", "price"}, "mean"));

    for (const char* column : kMoneyColumns) format_money(df, nb::str(column));
    out.fills = df;
    return out;
}

}  // namespace velkor::executions
