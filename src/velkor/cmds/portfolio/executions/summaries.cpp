// The fill table's final cells and columns, the profit tables by half hour and by trading
// day, and the printing of every table of the `executions` command.
#include <string>

#include <halvix/frame.hpp>

#include "velkor/cmds/portfolio/executions/executions.hpp"

namespace velkor::executions {
using namespace nb::literals;

namespace {

// The fill table's columns in printed order. `statement` selects exactly these after its rename,
// so each name must exist by then ("conDate" is a renamed one) or pandas raises a KeyError; a
// column not listed here reaches neither the printed table nor the records.
constexpr const char* kColumns[] = {
    "clientId",   "secType",  "conId",        "symbol",      "conDate",  "right",       "strike",
    "date",       "exchange", "tradingClass", "localSymbol", "time",     "timestamp",   "orderId",
    "side",       "shares",   "cumQty",       "price",       "total",    "realizedPNL", "RPNL_each",
    "commission", "c_each",   "c_pct",        "c_pct_RPNL",  "dayProfit"};

// A two-level column label. It must be a tuple, since pandas reads a list as several columns; a
// column without a second level takes "" there.
nb::object pair(const char* a, const char* b) {
    return nb::make_tuple(a, b);
}

// Realized profit, distinct orders, fills, winners, losers, opening and closing orders.
nb::object profit_aggregates(nb::handle grouped) {
    // The order of these entries fixes the order of the resulting columns, and the labels set
    // below are matched to them by position alone, so change both together.
    nb::dict how;
    how["realizedPNL"] = names({"sum"});
    // An order filled in three parts gives 1 under `nunique` and 3 under `count`. Both skip
    // missing cells, which is how the masked columns made in `statement` count only their own
    // fills.
    how["orderId"] = names({"nunique", "count"});
    how["profit"] = names({"count"});
    how["loss"] = names({"count"});
    how["opening"] = names({"nunique"});
    how["closing"] = names({"nunique"});
    nb::object table = grouped.attr("agg")(how);
    table.attr("columns") =
        pandas()
            .attr("MultiIndex")
            .attr("from_tuples")(listed(pair("realizedPNL", "sum"), pair("orderId", "orders"),
                                        pair("orderId", "executions"), pair("profit", "count"),
                                        pair("loss", "count"), pair("opening", "nunique"),
                                        pair("closing", "nunique")));
    return table;
}

// Each fill's trading day: its US/Eastern date, the next date from 18:00 on.
nb::object trading_days(nb::handle index) {
    nb::object eastern = nb::borrow(index);
    // An index without a zone is taken as it stands. Otherwise the zone is dropped after
    // conversion, so the hour test and the added day work on Eastern wall-clock time.
    if (!index.attr("tz").is_none())
        eastern = index.attr("tz_convert")("US/Eastern").attr("tz_localize")(nb::none());
    // 1 from 18:00 on, else 0, as integers because to_timedelta refuses booleans: Tuesday 17:59
    // stays Tuesday, Tuesday 18:00 becomes Wednesday.
    const nb::object late = eastern.attr("hour").attr("__ge__")(18).attr("astype")("int64");
    return eastern.attr("normalize")() + pandas().attr("to_timedelta")(late, "unit"_a = "D");
}

// The table's rows as maps of its columns, in order: made from its columns in one walk.
nb::list records(nb::handle df) {
    nb::list columns, values;
    for (nb::handle column : df.attr("columns")) {
        columns.append(column);
        // Column names must be unique: a repeated one would select a frame, which has no `tolist`.
        values.append(df[column].attr("tolist")());
    }
    nb::list out;
    const size_t rows = nb::len(df), width = nb::len(columns);
    for (size_t row = 0; row < rows; ++row) {
        nb::dict record;
        for (size_t i = 0; i < width; ++i) record[columns[i]] = values[i][row];
        out.append(record);
    }
    return out;
}

// A table to print, typed as printed, with its caption.
nb::tuple shown(nb::handle df, const std::string& caption) {
    return nb::make_tuple(df.attr("convert_dtypes")(), vk::pystr(caption));
}

nb::tuple half_hours(nb::handle day, nb::handle fills, const std::string& desc) {
    // Resampling needs the timestamp index set in `statement`. Half hours without fills between
    // the first and last still get a row: fills at 9:40 and 11:05 give 9:30, 10:00, 10:30 and
    // 11:00.
    nb::object buckets = profit_aggregates(fills.attr("resample")("30min"));
    const nb::object sum = pair("realizedPNL", "sum"), running = pair("dayProfit", "");
    // Taken while the sums are still numbers, before `format_money` makes them text: 50, -20, 30
    // runs as 50, 30, 60.
    buckets[running] = buckets[sum].attr("cumsum")();
    format_money(buckets, sum);
    format_money(buckets, running);
    nb::dict counts;
    for (auto [column, how] : {std::pair{"orderId", "orders"},
                               {"orderId", "executions"},
                               {"profit", "count"},
                               {"loss", "count"},
                               {"opening", "nunique"},
                               {"closing", "nunique"}})
        counts[pair(column, how)] = buckets[pair(column, how)].attr("sum")();
    // Holds the counts only, so the money columns have no value in the "sum" row. Its orders
    // figure adds the buckets, so an order filled across two half hours counts in both.
    const nb::object row = pandas().attr("DataFrame")(listed(counts), "index"_a = names({"sum"}));
    buckets = pandas().attr("concat")(listed(buckets, row));
    return shown(buckets,
                 "Profit by Half Hour for Trading Day " + vk::str(day.attr("strftime")("%Y-%m-%d")) + desc);
}

// The per-order table by first date, start time, order id and local symbol; the previous
// order (ascending side) among equals.
nb::object sorted_by_start(nb::handle byTrade) {
    const nb::object index = byTrade.attr("index");
    nb::dict keys;
    // Plain arrays leave the key frame with a fresh 0, 1, 2... index, so its sorted index is a
    // list of row positions for `iloc`. Starts of 10:15, 9:40 and 11:00 on one date give 1, 0, 2.
    keys["date"] = byTrade[pair("date", "min")].attr("to_numpy")();
    keys["start"] = byTrade[pair("time", "start")].attr("to_numpy")();
    keys["orderId"] = index.attr("get_level_values")("orderId").attr("to_numpy")();
    keys["localSymbol"] = index.attr("get_level_values")("localSymbol").attr("to_numpy")();
    const nb::object order =
        pandas()
            .attr("DataFrame")(keys)
            .attr("sort_values")(names({"date", "start", "orderId", "localSymbol"}), "kind"_a = "stable")
            .attr("index");
    return byTrade.attr("iloc")[order];
}

}  // namespace

// Takes the list by value, so the coroutine holds its own reference across the waits. Each table
// is awaited before the next starts, which keeps them in order.
vk::Coro print_tables(nb::list printed) {
    for (nb::handle table : printed)
        co_await halvix::print_frame_in_worker(table[0], vk::str(nb::str(table[1])));
    co_return nb::none();
}

nb::tuple statement(Tables tables, nb::handle symbols) {
    const nb::handle pd = pandas();
    nb::object df = tables.fills;
    // Missing ids become -1 first, as an integer column cannot hold NaN. This assignment changes
    // the caller's frame; the rename below makes a new one.
    df["conId"] = df["conId"].attr("fillna")(-1).attr("astype")("int64");
    nb::dict renamed;
    renamed["lastTradeDateOrContractMonth"] = "conDate";
    df = df.attr("rename")("columns"_a = renamed);
    nb::list columns;
    for (const char* name : kColumns) columns.append(nb::str(name));
    // Narrowed first: the cells of the columns shown are all that become text.
    df = df[columns].attr("astype")(vk::builtin("object"));
    // Needs the object type set just before, which lets a numeric column hold "" in place of a
    // missing value.
    df = df.attr("where")(df.attr("notna")(), "");

    // `set_index` returns a new frame, so the columns added below stay out of the caller's table.
    nb::object byTime = tables.byTimeProfit.attr("set_index")("timestamp");
    const nb::object realized = byTime["realizedPNL"];
    // `where` keeps a cell that passes the test and blanks the rest. Realized 120, 0, -35 leaves
    // 120 in `profit`, -35 in `loss`, the second fill's order id in `opening` and the other two
    // ids in `closing`.
    byTime["profit"] = realized.attr("where")(realized.attr("__gt__")(0));
    byTime["loss"] = realized.attr("where")(realized.attr("__lt__")(0));
    byTime["opening"] = byTime["orderId"].attr("where")(realized.attr("__eq__")(0));
    byTime["closing"] = byTime["orderId"].attr("where")(realized.attr("__ne__")(0));
    byTime["trading_day"] = trading_days(byTime.attr("index"));

    std::string desc;
    if (vk::truthy(symbols)) desc = " Filtered for: " + vk::str(nb::str(", ").attr("join")(symbols));

    nb::list printed;
    printed.append(shown(df, "Execution Summary" + desc));
    nb::object byDay = profit_aggregates(byTime.attr("groupby")("trading_day"));
    // Groups come in ascending day order, so the half-hour tables run from the earliest trading
    // day to the latest.
    for (nb::handle group : nb::list(byTime.attr("groupby")("trading_day")))
        printed.append(half_hours(group[0], group[1], desc));  // the list keeps each group

    const nb::object daySum = pair("realizedPNL", "sum"), totalProfit = pair("totalProfit", "");
    // Copied before either column is formatted, so that both are made text from the numbers.
    byDay[totalProfit] = byDay[daySum];
    format_money(byDay, daySum);
    format_money(byDay, totalProfit);
    printed.append(shown(byDay, "Profit by Trading Day" + desc));
    printed.append(shown(sorted_by_start(tables.byTrade), "Execution Summary by Complete Order" + desc));
    (void)pd;
    // The records come from `df` itself, with "" for missing cells; the type conversion in `shown`
    // applies only to the printed copy.
    return nb::make_tuple(printed, records(df));
}

}  // namespace velkor::executions
