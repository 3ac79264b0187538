// The `quentaro` command: bar history of one symbol from the broker, with derived columns
// (change, moving averages with above/below marks, Bollinger bands and z-score, range, ATR),
// printed, saved as a JSON table under the data directory, and turned into price levels that
// the symbol's live quote entry watches.
//
// The table work is pandas through the interpreter; every average is rounded before its mark
// is taken, and the whole table is rounded to the contract's price digits at the end
// (half-even on value x 10^digits, in double).
#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The bare `quentaro AAPL` example relies on the fallbacks in VK_MODULE, 7 days and "1 day";
// change them together. An interval holds a space and so has to be quoted.
constexpr const char* kHelp = R"(Save bar history for a symbol to disk using IBKR data APIs.

    Usage:
        quentaro <symbol> [back] [interval]

    Returns:
        Dictionary with historical data and analysis (saved to bardb directory)

    Examples:
        # Get 7 days of daily bars
        quentaro AAPL

        # Get 30 days
        quentaro AAPL 30

        # Get 5 minute bars for 10 days
        quentaro /ES 10 "5 mins"
    )";

// Window lengths in bars, not days: with 5-minute bars, 20 spans 100 minutes of trading. Each one
// yields an "sma_N" column and an "N±" mark column, and levels_from_row reads N back out of the
// first name.
constexpr int kWindows[] = {5, 10, 20, 30, 60, 220, 325};

// Bar size texts with their length in seconds. The seconds name the saved file, key the level
// watcher and decide which levels are made. A month counts as 30 days: 30 x 86400 = 2592000.
constexpr std::pair<const char*, long> kBarSeconds[] = {
    {"1 secs", 1},        {"5 secs", 5},      {"10 secs", 10},    {"15 secs", 15},  {"30 secs", 30},
    {"1 min", 60},        {"2 mins", 120},    {"3 mins", 180},    {"5 mins", 300},  {"10 mins", 600},
    {"15 mins", 900},     {"20 mins", 1200},  {"30 mins", 1800},  {"1 hour", 3600}, {"2 hours", 7200},
    {"3 hours", 10800},   {"4 hours", 14400}, {"8 hours", 28800}, {"1 day", 86400}, {"1 week", 604800},
    {"1 month", 2592000},
};

nb::handle pd() {
    return vk::import("pandas");
}

nb::handle np() {
    return vk::import("numpy");
}

nb::object helpers(const char* name) {
    return vk::import("velkor.helpers").attr(name);
}

// ---- the bar table ---------------------------------------------------------------------------

// ib_async's util.df of the bar records, each row read by one attribute getter: util.df reads
// every record's fields through dataclasses.fields, a walk as long as the history (some 25 ms
// of a loop turn for 7,000 bars). The rows and labels are util.df's; anything but a list of
// records of one dataclass goes to util.df itself.
nb::object bar_table(nb::handle found) {
    // Serves as the fallback for any input the quick path can't take, so that both paths give the
    // same table.
    const nb::object df = vk::import("ib_async").attr("util").attr("df");
    // An empty list yields None from util.df, which run() answers as missing history.
    if (!nb::isinstance<nb::list>(found) || nb::len(found) == 0) return df(found);
    const nb::handle first = found[0];
    const nb::handle dataclasses = vk::import("dataclasses");
    // is_dataclass is also true of a dataclass itself, not just its instances, so classes are
    // ruled out first.
    if (nb::isinstance<nb::type_object>(first) || !vk::truthy(dataclasses.attr("is_dataclass")(first)))
        return df(found);
    for (nb::handle bar : found) {
        // The type must be identical, not merely derived: a subclass may add fields that the
        // getter built from the first record would drop.
        if (!bar.type().is(first.type())) return df(found);
    }
    nb::list names;
    for (nb::handle field : dataclasses.attr("fields")(first)) names.append(field.attr("name"));
    if (nb::len(names) < 2) return df(found);  // one name's getter answers a value, not a row
    const nb::object row_of = vk::import("operator").attr("attrgetter")(*names);
    const std::size_t count = nb::len(found);
    vk::ListBuilder rows(count);
    for (std::size_t i = 0; i < count; ++i) rows.set(i, row_of(found[i]));
    // from_records labels the columns by position; the field names are put on in the next step, in
    // the order the getter read them.
    nb::object table =
        pd().attr("DataFrame").attr("from_records")(vk::builtin("iter")(std::move(rows).take()));
    table.attr("columns") = names;
    return table;
}

// ---- columns ---------------------------------------------------------------------------------

// value x 10^digits rounded half to even, back in double, as numpy rounds.
nb::object round_to(nb::handle column, nb::handle digits) {
    return column.attr("round")(digits);
}

// The Wilder average: the first present value starts it, gaps do not decay it, and it shows
// once n values have been seen.
nb::object wwma(nb::handle values, nb::handle n) {
    return values
        .attr("ewm")("alpha"_a = nb::float_(1.0) / n, "adjust"_a = false, "ignore_na"_a = true,
                     "min_periods"_a = n)
        .attr("mean")();
}

// True range is the largest of high minus low and the two distances from the previous close,
// smoothed by wwma. With high 10, low 9 and previous close 7 the candidates are 1, 3 and 2, so it
// is 3. The frame needs high, low and close columns.
nb::object atr(nb::handle df, nb::handle n) {
    // Works on a copy, so the caller's frame doesn't gain the tr columns.
    const nb::object data = df.attr("copy")();
    const nb::object previous = data["close"].attr("shift")(1);
    data["tr0"] = (data["high"] - data["low"]).attr("abs")();
    data["tr1"] = (data["high"] - previous).attr("abs")();
    data["tr2"] = (data["low"] - previous).attr("abs")();
    nb::list working;
    for (const char* name : {"tr0", "tr1", "tr2"}) working.append(name);
    // The first row has no previous close, which leaves tr1 and tr2 missing; skipping them lets
    // high minus low stand alone there.
    const nb::object true_range = data[working].attr("max")("axis"_a = 1, "skipna"_a = true);
    return wwma(true_range, n);
}

// Requiring a full window leaves the first length - 1 rows missing instead of averaging over fewer
// bars.
nb::object rolling(nb::handle series, nb::handle length) {
    return series.attr("rolling")("window"_a = length, "min_periods"_a = length);
}

// The Python bindings mark `length` with .none(), so None gets as far as this check and is judged
// like any other wrong type.
void expect_window(nb::handle length, const char* function) {
    vk::expect(length, vk::builtin("int"), function, "length");
}

// Upper band, middle and lower band, in column order. levels_from_row looks for the resulting
// names, so a new multiplier makes a column but no level until its prefix is listed there.
nb::list default_multipliers() {
    nb::list multipliers;
    for (int k : {2, 0, -2}) multipliers.append(k);
    return multipliers;
}

// One column per multiplier k, holding mean + k x deviation: mean 10 and deviation 1.5 give 13, 10
// and 7 for 2, 0 and -2. None for the multipliers means the default ones.
nb::object bollinger_bands(nb::handle series, nb::handle length, nb::handle given_stds, nb::handle prefix) {
    expect_window(length, "bollinger_bands");
    const nb::object num_stds =
        given_stds.is_none() ? nb::object(default_multipliers()) : nb::borrow(given_stds);
    vk::expect(num_stds, vk::builtin("list"), "bollinger_bands", "num_stds");
    vk::expect(prefix, vk::builtin("str"), "bollinger_bands", "prefix");
    const nb::object mean = rolling(series, length).attr("mean")();
    // ddof=0 divides by the window length (population deviation), where pandas would divide by
    // length - 1. bollinger_zscore uses the same, so a close on the upper band scores 2.
    const nb::object deviation = rolling(series, length).attr("std")("ddof"_a = 0);
    nb::dict bands;
    // The column name is the prefix followed by the multiplier's text, such as "bb_-2". A repeated
    // multiplier falls on the same key and gives one column.
    for (nb::handle k : num_stds) bands[nb::str(prefix) + nb::str(k)] = mean + deviation * k;
    return pd().attr("DataFrame")(bands);
}

// Distance of each value from its window's mean, in deviations: 13 against mean 10 and deviation
// 1.5 scores 2.
nb::object bollinger_zscore(nb::handle series, nb::handle length) {
    expect_window(length, "bollinger_zscore");
    const nb::object mean = rolling(series, length).attr("mean")();
    const nb::object deviation = rolling(series, length).attr("std")("ddof"_a = 0);
    // 0/0 (a flat window) is missing, not infinite.
    return ((series - mean) / deviation)
        .attr("replace")(nb::make_tuple(np().attr("inf"), -np().attr("inf")), np().attr("nan"));
}

// "+" above, "-" below, "=" otherwise (equal, or no average yet).
nb::object marks(nb::handle close, nb::handle average) {
    // Conditions and choices pair up by position. A comparison with a missing average is false
    // both ways, so such a row falls to the default "=".
    nb::list conditions, choices;
    conditions.append(product::compare(close, average, vk::op::gt));
    conditions.append(product::compare(close, average, vk::op::lt));
    choices.append("+");
    choices.append("-");
    return np().attr("select")(conditions, choices, "=");
}

// The derived columns are made beside the table and the finished table is laid out once: a
// column inserted at a time laid out the whole frame again some thirty times in one turn of
// the loop. The values, their order and their types are those of the columns added in turn.
nb::object add_bar_columns(nb::object table, nb::handle digits) {
    // The incoming columns have been through convert_dtypes, which may have made a price column
    // with only whole values an integer one. Plain float64 gives the arithmetic below ordinary NaN
    // for gaps.
    const nb::object close = table["close"].attr("astype")("float64");
    nb::dict added;  // name -> values, in the table's order after its own columns
    added["diff"] = close - close.attr("shift")(1);
    for (int window : kWindows) {
        // Rounding before the comparison matters: at two digits a mean of 10.004 becomes 10.0, so
        // a close of 10.0 is marked "=" rather than "-".
        const nb::object average = round_to(rolling(close, nb::int_(window)).attr("mean")(), digits);
        added[nb::str("sma_{}").format(window)] = average;
        added[nb::str("{}\u00b1").format(window)] = marks(close, average);
    }
    const nb::object bands = bollinger_bands(close, nb::int_(20), default_multipliers(), nb::str("bb_"));
    for (nb::handle name : bands.attr("columns")) added[name] = bands[name];
    added["bb_zscore"] = bollinger_zscore(close, nb::int_(20));
    added["range"] = table["high"].attr("astype")("float64") - table["low"].attr("astype")("float64");
    nb::list price_columns;
    for (const char* name : {"high", "low", "close"}) price_columns.append(name);
    // The command smooths over 6 bars; the 14 in the module's `atr` binding is a default for
    // Python callers only.
    added["atr"] = atr(table[price_columns].attr("astype")("float64"), nb::int_(6));

    // Both halves share one index, so concat sets them side by side row for row, and the mark
    // arrays, which have no index of their own, get the right rows.
    const nb::object index = table.attr("index");
    const nb::object joined = pd().attr("concat")(
        nb::make_tuple(table, pd().attr("DataFrame")(added, "index"_a = index)), "axis"_a = 1);
    // Holds the names of numeric columns, so dates and marks are passed over when rounding.
    const nb::object numbers =
        vk::builtin("set")(joined.attr("select_dtypes")("include"_a = "number").attr("columns"));
    const nb::handle is_integer = pd().attr("api").attr("types").attr("is_integer_dtype");
    nb::dict columns;
    for (nb::handle item : joined.attr("items")()) {
        const nb::object name = item[nb::int_(0)], values = item[nb::int_(1)];
        // Whole-number columns keep their values; every other number is rounded.
        const bool rounded = vk::contains(numbers, name) && !vk::truthy(is_integer(values));
        // Rounding applies to every fractional column, the z-score and ATR included. At two digits
        // 0.125 becomes 0.12, since 12.5 goes to the even 12.
        columns[name] = rounded ? round_to(values.attr("astype")("float64"), digits) : values;
    }
    table = pd().attr("DataFrame")(columns, "index"_a = index);
    try {
        // Removes the zone but keeps the wall-clock time, so 09:30 stays 09:30. If it raises, the
        // assignment hasn't happened and the column remains as it was.
        table["date"] = table["date"].attr("dt").attr("tz_localize")(nb::none());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // plain dates, or no zone to drop
    }
    return table;
}

// ---- saved table and levels --------------------------------------------------------------------

long bar_seconds(nb::handle interval) {
    // The text must match an entry exactly; "5 min" is not "5 mins". Anything unlisted ends in a
    // KeyError that carries the interval.
    for (const auto& [text, seconds] : kBarSeconds) {
        if (interval.equal(nb::str(text))) return seconds;
    }
    vk::raise_object(vk::builtin("KeyError")(interval));
}

// Writes the table to bardb under the data directory and returns the path. The name without spaces
// goes back through print_name, which set_levels uses in its log line. A missing VELKOR_DATA_DIR
// raises KeyError before anything is written.
nb::object save_table(nb::handle self, nb::handle table, nb::handle contract, long seconds,
                      nb::object& print_name) {
    const nb::object directory =
        vk::import("pathlib").attr("Path")(vk::import("os").attr("environ")["VELKOR_DATA_DIR"]) /
        nb::str("bardb");
    directory.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    print_name = self.attr("state").attr("nameForContract")(contract).attr("replace")(" ", "_");
    // A slash would act as a path separator, and a leading one would make the join discard the
    // directory, so it becomes a comma: "A B/C" at 300 seconds is saved as "A_B,C.300.table.json".
    // The number of days isn't part of the name, so another run with the same interval replaces
    // the file.
    const nb::object file_name =
        print_name.attr("replace")("/", ",") + nb::str(".{}.table.json").format(seconds);
    const nb::object filename = directory / file_name;
    table.attr("to_json")(filename, "orient"_a = "table");
    vk::log::info("Saved to: {}", filename);
    return filename;
}

// With today's midnight as the bound, a bar stamped 09:30 today passes and one from 15:55
// yesterday doesn't. Wrapping the stamp lets plain dates compare too.
bool on_or_after(nb::handle stamp, nb::handle today) {
    return vk::truthy(product::compare(pd().attr("Timestamp")(stamp), today, vk::op::ge));
}

// Turns one table row into levels appended to `levels`. The word labels the row's place in the
// table, while is_today says whether its date really is today; a last bar from an earlier day is
// still labelled "today" but keeps all its levels.
void levels_from_row(nb::handle row, const char* word, bool populate_sma, bool is_today, long seconds,
                     nb::list& levels) {
    static const char* const kPrefixes[] = {"open", "high", "low",  "close", "average",
                                            "sma",  "bb_2", "bb_0", "bb_-2"};
    const nb::object level_type = helpers("LevelLevels");
    for (nb::handle item : row.attr("items")()) {
        const nb::object column = item[nb::int_(0)], value = item[nb::int_(1)];
        // A window longer than the history has no average, as sma_325 has none over 100 bars, and
        // makes no level.
        if (!vk::truthy(pd().attr("notna")(value))) continue;
        const std::string name = vk::str(column);
        for (const char* prefix : kPrefixes) {
            if (!name.starts_with(prefix)) continue;
            // "sma_20" gives number 20 and text "20"; a plain column such as "high" has no suffix
            // and is described by the bar length instead. int() is reached only for listed
            // prefixes, so "bb_zscore" doesn't come here.
            const nb::object pieces = nb::str(column).attr("split")("_");
            nb::object number, text;
            if (nb::len(pieces) > 1) {
                text = pieces[nb::int_(1)];
                number = vk::builtin("int")(text);
            } else {
                number = nb::int_(seconds);
                text = helpers("convert_time")(seconds);
            }
            if (std::string_view(prefix) == "sma") {
                // Averages are the one kind taken at any bar length, and only from the row that
                // asks for them, so they aren't doubled by the previous row.
                if (populate_sma) levels.append(level_type("sma", number, text, value));
                continue;
            }
            // Bars shorter than 30 minutes contribute nothing but averages.
            if (seconds < 1800) continue;
            const bool open_or_band =
                std::string_view(prefix) == "open" || std::string_view(prefix).starts_with("bb");
            // A bar dated today gives its open and bands only; high, low, close and average are
            // left out.
            if (is_today && !open_or_band) continue;
            levels.append(level_type(nb::str("{} {}").format(prefix, word), number, text, value));
        }
    }
}

// Collects levels from the last two rows, builds a watcher over them and hangs it on the live
// quote. The table must have at least one row, which run() has checked.
void set_levels(nb::handle self, nb::handle table, nb::handle contract, nb::handle print_name, long seconds) {
    const nb::object iloc = table.attr("iloc");
    const nb::object last = iloc[nb::int_(-1)];
    const nb::object today =
        pd().attr("Timestamp")(product::local_now(self.attr("state"))).attr("normalize")();
    nb::list levels;
    // A single bar has no predecessor, and iloc[-2] would raise.
    if (nb::len(table) > 1) {
        const nb::object before = iloc[nb::int_(-2)];
        if (seconds >= 300)
            levels_from_row(before, "previous", false, on_or_after(before["date"], today), seconds, levels);
    }
    levels_from_row(last, "today", true, on_or_after(last["date"], today), seconds, levels);
    const nb::object watcher = helpers("LevelBreacher")(seconds, levels);
    const nb::object key = helpers("lookupKey")(contract);
    vk::log::info("[{}] Created Level Breacher alerting hierarchy:\n{}", print_name,
                  vk::import("prettyprinter").attr("pformat")(watcher));
    const nb::object quotes = self.attr("state").attr("quoteState");
    if (vk::contains(quotes, key)) {
        // Keyed by bar length, so a repeated run replaces its own watcher while those for other
        // intervals stay in place.
        quotes[key].attr("levels")[nb::int_(seconds)] = watcher;
    } else {
        // An untracked symbol is only a warning: the table is already saved and the command still
        // answers with its result.
        vk::log::warning(
            "[{}] Symbol not tracked in quoteState, skipping level update (run 'add {}' first to enable live "
            "tracking)",
            key, self.attr("symbol"));
    }
}

// ---- run ---------------------------------------------------------------------------------------

nb::str duration_text(long back) {
    // The broker takes durations beyond 365 days in years, rounded up here so that the span isn't
    // cut short: 365 gives "365 D", 366 gives "2 Y", 731 gives "3 Y".
    if (back <= 365) return nb::str("{} D").format(back);
    return nb::str("{} Y").format((back + 364) / 365);
}

// A future is asked for through its continuous series: a copy with secType CONTFUT (the
// broker library's Future refuses dataclasses.replace, so copy, then set).
nb::object request_contract(nb::handle resolved) {
    if (!nb::isinstance(resolved, helpers("Future"))) return nb::borrow(resolved);
    // Changing the resolved contract in place would alter the object its other holders see, and
    // run() still asks for price digits by the original.
    const nb::object copy = vk::import("copy").attr("copy")(resolved);
    copy.attr("secType") = "CONTFUT";
    return copy;
}

// Resolves the symbol, fetches bars, derives the columns, prints, saves and then sets levels. An
// unknown symbol or empty history is answered as an error before anything is written.
vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object resolved = co_await state.attr("positionalQuoteRepopulate")(self.attr("symbol"));
    const nb::object found_symbol = resolved[nb::int_(0)], original = resolved[nb::int_(1)];
    if (!vk::truthy(found_symbol)) {
        vk::log::error("Symbol not found? Can't perform a lookup!");
        co_return product::error_answer("Symbol '{}' not found", self.attr("symbol"));
    }
    // From here the command carries the resolved symbol, which is also what the hint in set_levels
    // tells the user to add.
    self.attr("symbol") = found_symbol;
    if (!vk::truthy(original)) vk::raise(PyExc_AssertionError, "a found symbol comes with a contract");
    const nb::object contract = request_contract(original);
    const long back = nb::cast<long>(self.attr("back"));
    const nb::object interval = self.attr("interval");

    // An empty end time means up to now, and a continuous future accepts no other. Bars outside
    // regular hours are included. When the 30 seconds run out, the library returns an empty list,
    // which leads to the no-data answer below.
    const nb::object found = co_await self.attr("ib").attr("reqHistoricalDataAsync")(
        contract, "endDateTime"_a = "", "durationStr"_a = duration_text(back), "barSizeSetting"_a = interval,
        "whatToShow"_a = "TRADES", "useRTH"_a = false, "keepUpToDate"_a = false, "timeout"_a = 30);
    const nb::object digits = state.attr("decimals")(original);
    nb::object table = bar_table(found);
    if (table.is_none() || nb::len(table) == 0) {
        vk::log::error("No result?");
        co_return product::error_answer("No historical data returned for '{}'", found_symbol);
    }
    // convert_dtypes has to come first: it gives whole-number columns an integer type, by which
    // add_bar_columns knows to leave them unrounded.
    table = add_bar_columns(table.attr("convert_dtypes")(), digits);
    vk::log::debug("{}", vk::import("prettyprinter").attr("pformat")(contract));
    co_await halvix::print_frame_in_worker(table, vk::str(nb::str("{} History").format(found_symbol)));

    const long seconds = bar_seconds(interval);
    vk::log::info("Bar length: {} ({} seconds)", interval, seconds);
    nb::object print_name;
    // Must precede set_levels, since this call fills print_name.
    const nb::object filename = save_table(self, table, contract, seconds, print_name);
    set_levels(self, table, contract, print_name, seconds);
    co_return product::answer({{"symbol", found_symbol},
                               {"interval", helpers("convert_time")(seconds)},
                               {"bars", nb::len(table)},
                               {"saved", nb::str(filename)}});
}

// Refuses zero and negative counts, for which duration_text would build a meaningless span.
nb::object at_least_one(nb::handle back) {
    return nb::bool_(nb::cast<long long>(back) >= 1);
}

}  // namespace

VK_MODULE(quentaro, m) {
    cmd::Command(m, "IOpQuentaro", {"quentaro"})
        .help(kHelp)
        .gateway()
        .arg("symbol", {.help = "Symbol to fetch historical data for",
                        .convert = vk::builtin("str").attr("upper"),
                        .annotation = vk::builtin("str")})
        .arg("back", {.help = "Number of days to look back (default: 7)",
                      .convert = cmd::count_converter("a number of days"),
                      .verify = nb::cpp_function(&at_least_one),
                      .fallback = nb::int_(7),
                      .errmsg = "back must be >= 1",
                      .annotation = vk::builtin("int")})
        .arg("interval", {.help = "Bar interval (default: '1 day')",
                          .fallback = nb::str("1 day"),
                          .annotation = vk::builtin("str")})
        .run(&run);
    // These helpers are also exposed to Python, where the argument names and defaults given here
    // form their interface; the command itself calls the C++ functions directly with its own
    // values.
    m.def("wwma", &wwma, "values"_a, "n"_a, "The Wilder moving average of `values` with period `n`.");
    m.def("atr", &atr, "df"_a, "n"_a = 14, "The average true range over `n` bars (Wilder smoothing).");
    m.def("bollinger_bands", &bollinger_bands, "series"_a, "length"_a.none() = 20,
          "num_stds"_a.none() = nb::none(), "prefix"_a.none() = "",
          "Bollinger bands of `series`, one column per multiplier.");
    m.def("bollinger_zscore", &bollinger_zscore, "series"_a, "length"_a.none() = 20,
          "The Bollinger z-score of `series` over `length` rows.");
}
