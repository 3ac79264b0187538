// The `pelvantry` command: where a stock's price-to-earnings and price-to-book ratios stand in
// their own five-year daily history (percentile rank and summary statistics), for one symbol
// or several side by side, from Yahoo Finance data.
//
// The fetch (`_fetch_raw`) runs on a worker thread, one per symbol, all started at once; the
// computation (`_compute_pe_pb`) runs on the loop afterwards, symbol after symbol. Every step
// over the daily series is a pandas or numpy call: trailing-twelve-month EPS from rolling
// windows of four quarters, carried forward onto the trading days, price divided by it. The
// statement reads and the information map are optional and logged when they fail; the ticker
// set-up and the price-history request are not guarded, so their errors end the command (a
// failure of the service itself as a ConnectionError that names it).
#include <string>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kUsage = "pelvantry <symbol> [symbol...]";

constexpr const char* kModuleDoc = R"(Command: pelvantry

Category: Fundamentals

PE and PB percentile ranks over 5-year history from yfinance.
Ask for one symbol, or several for a side-by-side comparison.

Usage:
    pelvantry <symbol> [symbol...]

Examples:
    pelvantry AAPL
    pelvantry AAPL MSFT NVDA
)";

constexpr const char* kHelp = R"(PE and PB percentile ranks over 5-year history from yfinance.

    Shows where the current valuation sits within its five-year range: a higher
    percentile means more expensive relative to history. At least four quarters of
    financial data are needed; a longer history gives better percentiles.

    Several symbols give a side-by-side view: one symbol returns the PE and PB
    statistics directly, several return a list of results with the same fields per
    symbol.

    Usage:
        pelvantry <symbol> [symbol...]

    Parameters:
        symbol: One or more stock symbols (e.g., AAPL, MSFT, NVDA)

    Returns:
        current_price  Last close
        pe             current, percentile_5yr, forward_pe, min, max, median, mean, std
        pb             current, percentile_5yr, min, max, median, mean, std
        For several symbols: symbols, results (one entry per symbol), count

    Data source: Yahoo Finance data through yfinance (no IBKR gateway needed).

    Examples:
        pelvantry AAPL
        pelvantry AAPL MSFT NVDA
)";

// The row names go to `locate_row` in the order written. This one list serves both ratios: the
// share row it finds divides the earnings and, carried onto the balance-sheet dates, the equity.
const std::vector<const char*> kShareLabels = {"Diluted Average Shares", "Diluted Average",
                                               "Basic Average Shares", "Weighted Average Shares Diluted",
                                               "Weighted Average Shares Outstanding Diluted"};
const std::vector<const char*> kNetIncomeLabels = {"Net Income", "Net income", "Net Income (Loss)",
                                                   "NetIncome", "Net Income Attributable to Parent"};
const std::vector<const char*> kEquityLabels = {"Stockholders Equity", "Total Equity",
                                                "Total Stockholder Equity", "Total stockholders equity"};

nb::list labels(const std::vector<const char*>& texts) {
    nb::list out;
    for (const char* text : texts) out.append(nb::str(text));
    return out;
}

// Converting to `float` first turns numpy scalars into plain Python numbers, so no numpy type ends
// up in the answer.
nb::object rounded(nb::handle value, int digits) {
    return vk::builtin("round")(vk::builtin("float")(value), digits);
}

bool is_absent(nb::handle frame) {
    return frame.is_none() || vk::truthy(frame.attr("empty"));
}

// ---- computation -------------------------------------------------------------------------

nb::object locate_row(nb::handle df, nb::handle candidates) {
    vk::expect(candidates, vk::builtin("list"), "_locate_row", "candidates");
    return vk::import("velkor.cmds.utils").attr("locate_row")(df, candidates);
}

// The rank is the share of values at or below the given one, ties included. With 10 values of
// which 7 are at or below it, the result is 70.0; the highest value of a series ranks at 100.0.
nb::object percentile(nb::handle series, nb::handle value) {
    const nb::object values = series.attr("dropna")();
    const size_t n = nb::len(values);
    // Besides refusing a rank over a handful of days, this keeps the division below away from a
    // count of 0.
    if (n < 5) return nb::none();
    // A NaN compares false with everything and would otherwise be reported as rank 0.
    if (vk::truthy(vk::import("numpy").attr("isnan")(value))) return nb::none();
    // The comparison gives one boolean per value, and their sum is the number that are true.
    const nb::object count = values.attr("__le__")(value).attr("sum")();
    const double share = nb::cast<double>(vk::builtin("float")(count)) / static_cast<double>(n);
    return vk::builtin("round")(share * 100.0, 1);
}

// Price over a quarterly figure carried onto the trading days: each day takes the value of
// the latest quarter on or before it (a missing one included), infinities and gaps dropped.
nb::object daily_ratio(nb::handle close, nb::handle day_index, nb::handle quarters, nb::handle per_share) {
    const nb::handle pd = vk::import("pandas");
    const nb::handle np = vk::import("numpy");
    // The trading days have had their time zone removed, and pandas does not align dates with and
    // without a zone, so the quarter dates must lose theirs as well.
    const nb::object dates = pd.attr("to_datetime")(quarters).attr("tz_localize")(nb::none());
    // `to_numpy` drops the old index so that the values are placed by position. Passing the series
    // itself would make pandas match its old labels against the new dates.
    const nb::object quarterly = pd.attr("Series")(per_share.attr("to_numpy")(), "index"_a = dates);
    // Filling forward needs ascending dates, which the callers ensure by sorting the quarters.
    // With quarters ending 31 March and 30 June, 15 May takes the March value; days before the
    // first quarter stay NaN.
    const nb::object daily = quarterly.attr("reindex")(day_index, "method"_a = "ffill");
    nb::object ratio;
    {
        // Zero over a value is an infinity (dropped below), never a warning.
        const nb::object quiet = np.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
        quiet.attr("__enter__")();
        // `errstate` is a context manager entered by hand, so its exit must be called by hand too.
        // The guard does this at the end of the block even when the division throws; otherwise
        // numpy's warnings would stay switched off.
        const vk::AtExit restore(quiet.attr("__exit__"), nb::none(), nb::none(), nb::none());
        // Plain arrays are divided place by place. That is correct because `daily` was built on
        // `day_index`, which comes from the index of `close`, so both have the same length and
        // order.
        ratio = close.attr("to_numpy")("dtype"_a = "float64") / daily.attr("to_numpy")("dtype"_a = "float64");
    }
    const nb::object inf = np.attr("inf");
    nb::list infinities;
    infinities.append(inf);
    infinities.append(-inf);
    return pd.attr("Series")(ratio, "index"_a = day_index)
        .attr("replace")(infinities, np.attr("nan"))
        .attr("dropna")();
}

// The history must not be empty, because reading the last element would raise. Both callers make
// sure of more than five values.
nb::dict summary(nb::handle history) {
    // This is the last day that has a ratio. Days without one were dropped, so it can be earlier
    // than the day of the last close.
    const nb::object current = vk::builtin("float")(history.attr("iloc")[nb::int_(-1)]);
    nb::dict out;
    out["current"] = rounded(current, 2);
    // Ranks the unrounded value. A current 20.004 rounded to 20.0 would no longer count itself
    // among the values at or below it.
    out["percentile_5yr"] = percentile(history, current);
    out["min"] = rounded(history.attr("min")(), 2);
    out["max"] = rounded(history.attr("max")(), 2);
    out["median"] = rounded(history.attr("median")(), 2);
    out["mean"] = rounded(history.attr("mean")(), 2);
    // pandas computes the sample deviation, dividing by one less than the number of values.
    out["std"] = rounded(history.attr("std")(), 2);
    return out;
}

// The PE summary, or None when the data are too few.
nb::object pe_block(nb::handle close, nb::handle day_index, nb::handle income, nb::handle share_row,
                    nb::handle info) {
    const nb::object income_row = locate_row(income, labels(kNetIncomeLabels));
    if (income_row.is_none() || share_row.is_none()) return nb::none();
    // Ascending order matters twice: the rolling windows must cover consecutive quarters, and
    // `daily_ratio` fills forward along these dates.
    const nb::object quarters = vk::builtin("sorted")(income.attr("columns"));
    const nb::object net = income.attr("loc")[nb::make_tuple(income_row, quarters)].attr("astype")("float");
    const nb::object shares = income.attr("loc")[nb::make_tuple(share_row, quarters)].attr("astype")("float");
    if (nb::len(quarters) < 4) return nb::none();
    // A window gives a sum only when all four quarters hold a number. Net incomes of 1, 2, 3, 4
    // and 5 give three gaps, then 10 and 14.
    const nb::object ttm_net = net.attr("rolling")("window"_a = 4, "min_periods"_a = 4).attr("sum")();
    // Shares are averaged over the same four quarters whose income is summed. A yearly income of
    // 10 over an average of 2 shares is 5 per share, and a price of 100 then gives a ratio of 20.
    const nb::object avg_shares = shares.attr("rolling")("window"_a = 4, "min_periods"_a = 4).attr("mean")();
    const nb::object history = daily_ratio(close, day_index, quarters, ttm_net / avg_shares);
    // Needs at least six days with a ratio, one more than `percentile` asks for, so a summary
    // always has a rank.
    if (nb::len(history) <= 5) return nb::none();
    const nb::object forward = info.attr("get")("forwardPE");
    nb::dict out = summary(history);
    // An absent or zero estimate becomes None, and the key is present in either case.
    out["forward_pe"] = vk::truthy(forward) ? vk::builtin("float")(forward) : nb::none();
    return out;
}

// The share counts for the balance-sheet quarters: the income statement's row carried onto
// them, else the information map's share count, else nothing usable.
nb::object shares_for(nb::handle equity, nb::handle income, nb::handle share_row, nb::handle info) {
    // A default-constructed object holds no Python object at all, not None. `is_valid` below uses
    // this to tell whether the row was read.
    nb::object row;
    if (!income.is_none() && !share_row.is_none()) {
        try {
            row = income.attr("loc")[share_row].attr("astype")("float");
        } catch (nb::python_error& e) {
            // An unreadable share row is not an error here: `row` stays unset and the count from
            // the information map is used.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    const nb::object index = equity.attr("index");
    // Quarters that the income statement lacks take the count of the quarter before, and the
    // leading ones that of the first known quarter. With counts for Q2 and Q4 only, Q1 and Q3 both
    // receive the Q2 count.
    if (row.is_valid()) return row.attr("reindex")(index).attr("ffill")().attr("bfill")();
    const nb::object outstanding = info.attr("get")("sharesOutstanding");
    // Without a count every book value becomes NaN, `daily_ratio` drops all the days, and
    // `pb_block` ends in None instead of an error.
    const nb::object count =
        vk::truthy(outstanding) ? vk::builtin("float")(outstanding) : vk::import("numpy").attr("nan");
    return vk::import("pandas").attr("Series")(count, "index"_a = index);
}

// Unlike earnings, equity is a level at a date and not a flow over a quarter, so it is divided by
// the shares directly, with no four-quarter window.
nb::object pb_block(nb::handle close, nb::handle day_index, nb::handle income, nb::handle share_row,
                    nb::handle balance, nb::handle info) {
    const nb::object equity_row = locate_row(balance, labels(kEquityLabels));
    if (equity_row.is_none()) return nb::none();
    const nb::object quarters = vk::builtin("sorted")(balance.attr("columns"));
    const nb::object equity =
        balance.attr("loc")[nb::make_tuple(equity_row, quarters)].attr("astype")("float");
    // pandas matches the two series by date; `shares_for` returns its counts on the index of
    // `equity`, so each quarter finds its partner.
    const nb::object book = equity / shares_for(equity, income, share_row, info);
    const nb::object history = daily_ratio(close, day_index, quarters, book);
    if (nb::len(history) <= 5) return nb::none();
    return summary(history);
}

// Runs one guarded block: its summary under `key`, or a warning and nothing.
template <typename Block>
void guarded(nb::dict& result, const char* key, const char* warning, Block&& block) {
    try {
        const nb::object value = block();
        // A block that answers None leaves its key out. A missing `pe` can thus mean too little
        // data or a logged failure.
        if (!value.is_none()) result[key] = value;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::warning(warning, e.value());
    }
}

// Derives the figures from the map that `fetch_raw` fills and makes no requests itself. The price
// is always reported when there is a history; the two ratios are independent, so one can fail
// while the other is delivered.
nb::dict compute_pe_pb(nb::handle raw) {
    vk::expect(raw, vk::builtin("dict"), "_compute_pe_pb", "raw");
    const nb::object history = raw.attr("get")("history");
    const nb::object income = raw.attr("get")("quarterly_financials");
    const nb::object balance = raw.attr("get")("quarterly_balance_sheet");
    // The empty default lets the blocks call `get` on the map without testing whether it was
    // fetched.
    const nb::object info = raw.attr("get")("info", nb::dict());
    nb::dict result;
    if (history.is_none()) return result;

    const nb::object close = history["Close"];
    // Removing the zone keeps the local calendar date of the exchange. Converting to UTC first
    // could move a day's midnight to the previous date and so across a quarter's end.
    const nb::object day_index = close.attr("index").attr("tz_localize")(nb::none());
    result["current_price"] = rounded(close.attr("iloc")[nb::int_(-1)], 2);
    // Looked up once, ahead of both blocks, because price-to-book uses the income statement's
    // share row as well.
    const nb::object share_row = income.is_none() ? nb::none() : locate_row(income, labels(kShareLabels));

    if (!is_absent(income)) {
        guarded(result, "pe", "[pelvantry] PE computation failed: {}",
                [&] { return pe_block(close, day_index, income, share_row, info); });
    }
    if (!is_absent(balance)) {
        guarded(result, "pb", "[pelvantry] PB computation failed: {}",
                [&] { return pb_block(close, day_index, income, share_row, balance, info); });
    }
    return result;
}

// ---- fetch ---------------------------------------------------------------------------------

nb::object fetch_raw(nb::handle symbol) {
    vk::expect(symbol, vk::builtin("str"), "_fetch_raw", "symbol");
    const nb::object ticker = cmd::market_data::make_ticker(symbol);
    nb::dict raw;
    nb::object history;
    try {
        history = ticker.attr("history")("period"_a = "5y");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Throws its own error when the service is at fault. If it returns, the `throw` after it
        // passes the original error on unchanged.
        cmd::market_data::raise_outage(e);  // the service's failure, said as such
        throw;
    }
    // Without prices there is nothing to compute, so this is the only empty item that ends the
    // fetch; the statements and the map below may be missing.
    if (is_absent(history)) {
        if (const auto outage = cmd::market_data::outage_now()) vk::log::warning("{}", *outage);
        return product::error_answer("No price history available");
    }
    raw["history"] = history;
    // The other items are read each on its own: a failed read is logged and leaves it out.
    cmd::market_data::Fetch fetch;
    const auto table = [&](const char* name) {
        // `name` is captured by value because it is a parameter of the outer lambda and is gone
        // once that returns. `ticker` lives until the end of the function, so a reference is
        // enough.
        return [&ticker, name]() -> nb::object {
            const nb::object frame = ticker.attr(name);
            return is_absent(frame) ? nb::none() : frame;
        };
    };
    fetch.store(raw, "quarterly_financials", "[pelvantry] quarterly_financials failed: {}",
                table("quarterly_financials"));
    fetch.store(raw, "quarterly_balance_sheet", "[pelvantry] quarterly_balance_sheet failed: {}",
                table("quarterly_balance_sheet"));
    fetch.store(raw, "info", "[pelvantry] info failed: {}", [&]() -> nb::object {
        const nb::object info = ticker.attr("info");
        return vk::truthy(info) ? info : nb::none();
    });
    return raw;
}

// ---- command -------------------------------------------------------------------------------

nb::list cleaned(nb::handle words) {
    nb::list syms;
    if (words.is_none() || !vk::truthy(words)) return syms;
    for (nb::handle word : words) {
        if (!vk::truthy(word.attr("strip")())) continue;
        syms.append(word.attr("upper")().attr("strip")());
    }
    return syms;
}

// The symbol's entries after the ones `head` opened: its error, or its computed figures.
void fill(nb::dict& entry, nb::handle raw) {
    if (vk::contains(raw, nb::str("error"))) {
        product::add_error(entry, raw["error"]);
        return;
    }
    const nb::dict figures = compute_pe_pb(raw);
    for (auto [key, value] : figures) entry[key] = value;
}

// One symbol gives a flat answer and several give a list under `results`, so a reader has to tell
// the two shapes apart.
vk::Coro run(nb::object self) {
    const nb::list syms = cleaned(self.attr("symbols"));
    if (nb::len(syms) == 0) co_return product::error_answer("Symbol is required. Usage: {}", kUsage);
    // All symbols are checked before the first fetch starts, and one invalid symbol ends the whole
    // command with the answer for it.
    for (nb::handle sym : syms) {
        if (!cmd::market_data::is_valid_symbol(sym)) co_return cmd::market_data::invalid_symbol_answer(sym);
    }
    const nb::object as_of = product::local_now(self.attr("state")).attr("strftime")("%Y-%m-%d");
    const nb::handle asyncio = vk::import("asyncio");
    const nb::object fetch = vk::module_global("_fetch_raw");

    if (nb::len(syms) == 1) {
        const nb::object raw = co_await asyncio.attr("to_thread")(fetch, syms[0]);
        nb::dict answer = product::answer({{"symbol", syms[0]}, {"source", "yfinance"}, {"as_of", as_of}});
        fill(answer, raw);
        co_return answer;
    }

    nb::list jobs;
    // `to_thread` only creates a coroutine here; the fetches begin when `gather` schedules them
    // together. How many run at once is limited by the size of the loop's default thread pool.
    for (nb::handle sym : syms) jobs.append(asyncio.attr("to_thread")(fetch, sym));
    // `gather` returns results in the order of its arguments, so `raws[i]` belongs to `syms[i]`
    // whichever fetch ends first. An exception from one fetch is raised here and ends the command
    // for all symbols.
    const nb::object raws = co_await asyncio.attr("gather")(*jobs);
    nb::list results;
    for (size_t i = 0; i < nb::len(syms); ++i) {
        nb::dict entry = product::answer({{"symbol", syms[i]}});
        // A symbol without price history gets its error in its own entry, and the others keep
        // their figures. `count` therefore includes entries that hold only an error.
        fill(entry, raws[i]);
        results.append(entry);
    }
    co_return product::answer({{"symbols", syms},
                               {"source", "yfinance"},
                               {"as_of", as_of},
                               {"count", nb::len(results)},
                               {"results", results}});
}

}  // namespace

VK_MODULE(pelvantry, m) {
    m.doc() = kModuleDoc;
    m.attr("datetime") = vk::import("datetime").attr("datetime");
    m.def("_locate_row", &locate_row, "df"_a, "candidates"_a.none(),
          "The first of `candidates` that labels a row of `df`, or None.");
    m.def("_percentile", &percentile, "series"_a, "value"_a,
          "Percentile rank (0-100, 1 decimal) of `value` within `series`; None for fewer than 5 values.");
    m.def("_compute_pe_pb", &compute_pe_pb, "raw"_a.none(),
          "Current price, and PE and PB history summaries, from the fetched Yahoo Finance data.");
    // `run` looks this function up by name and hands it to the worker threads, while `fill` calls
    // the computation directly in C++.
    m.def("_fetch_raw", &fetch_raw, "symbol"_a.none(),
          "Five years of daily prices, the quarterly statements and the information map of `symbol`.");
    cmd::Command(m, "IOpPelvantry", {"pelvantry"})
        .doc(kHelp)
        .arg("*symbols", {.desc = "Stock symbol(s) (e.g., AAPL, MSFT, NVDA)",
                          .shown_as = "symbol",
                          .annotation = vk::builtin("list")})
        .run(&run);
}
