// The per-fill columns of the fill table (time in the display zone, commission per share,
// trade total, running day profit, commission shares), the summary per order, and the
// summary rows "sum", "sum-buy", "sum-sell", "profit", "med" and "mean".
#include <cmath>
#include <utility>
#include <vector>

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
    if (nb::isinstance<nb::str>(v) || nb::isinstance<nb::int_>(v)) return false;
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

// The summary rows made so far: (label, values by column).
using Rows = std::vector<std::pair<const char*, nb::dict>>;

// A column's numbers as the table stands with `rows` added below it (a row without the column
// holds no value there).
nb::object column_with(nb::handle df, const char* column, const Rows& rows) {
    const nb::object values = numbers(df[column]);
    if (rows.empty()) return values;
    nb::list extra;
    for (const auto& [label, row] : rows)
        extra.append(row.contains(column) ? nb::object(row[column]) : nb::object(nb::float_(NAN)));
    const nb::object added = pandas().attr("Series")(extra, "dtype"_a = "float64");
    return pandas().attr("concat")(listed(values, added), "ignore_index"_a = true);
}

nb::dict reduce_with(nb::handle df, const Rows& rows, std::initializer_list<const char*> columns,
                     const char* how) {
    nb::dict row;
    for (const char* column : columns) row[column] = column_with(df, column, rows).attr(how)();
    return row;
}

// The rows "sum", "sum-buy", "sum-sell", "profit", "med" and "mean", each computed from the
// table as the rows before it left it, then added in one step: added one at a time, the table
// was copied whole for each.
nb::object with_summary_rows(nb::handle df) {
    Rows rows;
    const auto money = {"shares", "price", "commission", "total"};
    rows.emplace_back("sum", reduce_with(df, rows, money, "sum"));
    // The summary rows have no side: the buys and the sells are the fills'.
    rows.emplace_back("sum-buy", reduce(df[df["side"].attr("__eq__")("BOT")], money, "sum"));
    rows.emplace_back("sum-sell", reduce(df[df["side"].attr("__eq__")("SLD")], money, "sum"));
    nb::dict profit;
    for (const char* column : {"total", "price"})
        profit[column] = rows[2].second[column] - rows[1].second[column];
    rows.emplace_back("profit", profit);
    rows.emplace_back("med", reduce_with(df, rows, {"c_each", "shares", "price"}, "median"));
    rows.emplace_back("mean", reduce_with(df, rows, {"c_each", "shares", "price"}, "mean"));
    nb::list records, labels;
    for (const auto& [label, row] : rows) {
        records.append(row);
        labels.append(nb::str(label));
    }
    const nb::object added = pandas().attr("DataFrame")(records, "index"_a = labels);
    return pandas().attr("concat")(listed(df, added));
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
    return vk::cached<"halvix.numeric.fmtPrice">()(v);
}

nb::list cells_of(nb::handle column, nb::object (*cell)(nb::handle)) {
    nb::list out;
    for (nb::handle value : column.attr("tolist")()) out.append(cell(value));
    return out;
}

void format_money(nb::handle df, nb::handle column) {
    df[column] = pandas().attr("Series")(cells_of(df[column], &price_text), "index"_a = df.attr("index"),
                                         "dtype"_a = vk::builtin("object"));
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
    for (const char* column : {"clientId", "orderId"}) df[column] = cells_of(df[column], &id_text);
    df["multiplier"] = pandas().attr("Series")(cells_of(df["multiplier"], &multiplier_number),
                                               "index"_a = df.attr("index"), "dtype"_a = "float64");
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

    df = with_summary_rows(df);
    for (const char* column : kMoneyColumns) format_money(df, nb::str(column));
    out.fills = df;
    return out;
}

}  // namespace velkor::executions
