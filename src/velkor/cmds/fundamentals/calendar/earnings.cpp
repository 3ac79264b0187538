// Earnings mode: the market-wide earnings calendar of a span, or one company's report dates
// with its revenue estimates and reported revenue, from the yfinance package (the module's
// `yf`). Each blocking fetch runs on a worker thread of the loop's default executor.
#include "calendar.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::calendar {
namespace {

// Goes through pandas, so None, NaN and NaT all count as absent.
bool is_present(nb::handle value) {
    return vk::truthy(global("pd").attr("notna")(value));
}

// "bmo" before noon, "amc" from 16:00, "dmh" between, on the New York clock.
nb::object timing_of(nb::handle moment) {
    // Only the New York hour decides: 11:59 gives "bmo", 12:00 and 15:59 give "dmh", 16:00 gives
    // "amc". `tz_convert` raises on a stamp without a zone, so callers need a zoned one or must
    // catch the error.
    const long hour = nb::cast<long>(moment.attr("tz_convert")("America/New_York").attr("hour"));
    return nb::str(hour < 12 ? "bmo" : hour >= 16 ? "amc" : "dmh");
}

// A column the table lacks comes back as None instead of raising, so it ends up as a null field in
// the entry.
nb::object cell(nb::handle row, const char* column) {
    return row.attr("get")(column);
}

// The None test must come first, since None has no `empty` to read.
bool has_rows(nb::handle table) {
    return !table.is_none() && !vk::truthy(table.attr("empty"));
}

// Runs `fetch` on the loop's default executor; the caller awaits the future.
nb::object off_the_loop(nb::object fetch) {
    // Needs a running loop, so it must be called from inside a coroutine. The None argument
    // selects the default executor.
    return vk::import("asyncio").attr("get_running_loop")().attr("run_in_executor")(nb::none(), fetch);
}

nb::dict bulk_entry(nb::handle symbol, nb::handle row) {
    const nb::object when = cell(row, "Event Start Date");
    // Guards both the date and the timing: formatting or converting a missing stamp would raise,
    // so an undated report keeps its row with nulls in both fields.
    const bool dated = is_present(when);
    nb::dict entry;
    entry["symbol"] = symbol;
    entry["name"] = cell(row, "Company");
    entry["date"] = dated ? nb::object(when.attr("strftime")(kDateFormat)) : nb::none();
    entry["epsEstimate"] = clean_float(cell(row, "EPS Estimate"));
    entry["epsActual"] = clean_float(cell(row, "Reported EPS"));
    entry["surprise"] = clean_float(cell(row, "Surprise(%)"));
    entry["timing"] = dated ? timing_of(when) : nb::none();
    entry["marketCap"] = clean_float(cell(row, "Marketcap"));
    return entry;
}

// A report time's timing; none for a stamp without a zone or one that cannot be converted.
nb::object symbol_timing(nb::handle when) {
    // A pandas stamp without a zone still has a `tz` attribute, set to None, so it passes this
    // test. It is the catch below that turns it into none.
    if (!is_present(when) || !nb::hasattr(when, "tz")) return nb::none();
    try {
        return timing_of(when);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// The span applies only when both bounds are given and non-empty; a single bound is ignored. Rows
// without a date are kept whatever the span.
nb::list symbol_entries(nb::handle dates_table, nb::handle from, nb::handle to) {
    nb::list entries;
    if (!has_rows(dates_table)) return entries;
    const bool bounded = !from.is_none() && vk::truthy(from) && !to.is_none() && vk::truthy(to);
    // Padding makes text order equal date order: a raw "2026-6-1" would sort after "2026-06-15",
    // because "6" follows "0".
    const nb::object first = bounded ? padded_date(from) : nb::none();
    const nb::object last = bounded ? padded_date(to) : nb::none();
    for (nb::handle pair : dates_table.attr("iterrows")()) {
        const nb::object when = pair[nb::int_(0)], row = pair[nb::int_(1)];
        const nb::object date =
            is_present(when) ? nb::object(when.attr("strftime")(kDateFormat)) : nb::none();
        // Both ends are inclusive: with a span ending 2026-06-30, a report of that day stays and
        // one of 2026-07-01 is skipped. The date compared is the one in the stamp's own zone,
        // while the timing uses New York's.
        if (bounded && !date.is_none() && (date < first || last < date)) continue;
        nb::dict entry;
        entry["date"] = date;
        entry["epsEstimate"] = clean_float(cell(row, "EPS Estimate"));
        entry["epsActual"] = clean_float(cell(row, "Reported EPS"));
        entry["surprise"] = clean_float(cell(row, "Surprise(%)"));
        entry["timing"] = symbol_timing(when);
        entries.append(entry);
    }
    return entries;
}

// Rows keep the table's order, and their index labels are not carried over, so position is what
// tells one estimate from another.
nb::object revenue_estimates(nb::handle table) {
    if (!has_rows(table)) return nb::none();
    nb::list rows;
    for (nb::handle pair : table.attr("iterrows")()) {
        const nb::object row = pair[nb::int_(1)];
        nb::dict estimate;
        // These names serve both as the table's columns and as the answer's keys; renaming one
        // changes both sides.
        for (const char* key : {"avg", "low", "high", "yearAgoRevenue", "growth", "numberOfAnalysts"}) {
            estimate[key] = clean_float(cell(row, key));
        }
        rows.append(estimate);
    }
    return rows;
}

// The statement has its items as rows and its periods as columns, so the revenue row is walked
// period by period. No such row gives none; a row whose values are all missing gives an empty map.
nb::object revenue_actuals(nb::handle statement) {
    if (statement.is_none() || !vk::contains(statement.attr("index"), nb::str("Total Revenue")))
        return nb::none();
    nb::dict actuals;
    for (nb::handle pair : statement.attr("loc")["Total Revenue"].attr("items")()) {
        const nb::object label = pair[nb::int_(0)], value = pair[nb::int_(1)];
        if (!is_present(value)) continue;
        // The key is the period's day, so two columns with the same day would leave the later
        // value.
        actuals[global("pd").attr("Timestamp")(label).attr("strftime")(kDateFormat)] =
            vk::builtin("float")(value);
    }
    return actuals;
}

}  // namespace

// NaN becomes none. The float test also accepts numpy's float64, a subclass of Python's float, and
// such a value leaves as a plain float.
nb::object clean_float(nb::handle value) {
    if (value.is_none()) return nb::none();
    if (nb::isinstance<nb::float_>(value)) {
        if (vk::truthy(global("pd").attr("isna")(value))) return nb::none();
        return nb::float_(vk::as_double(value));
    }
    // Integers and numeric text are converted here, so "1.5" becomes 1.5; text that is no number
    // raises to the caller.
    return vk::builtin("float")(value);
}

// Chooses between the two fetches: an empty symbol counts as none and gets the market-wide
// calendar. Both are called through `self`, so an override there takes effect.
vk::Coro earnings(nb::object self, nb::object from, nb::object to, nb::object symbol) {
    product::expect_text(from, "_earnings", "from_");
    product::expect_text(to, "_earnings", "to_");
    product::expect_text(symbol, "_earnings", "symbol", vk::allow_none);
    if (global("yf").is_none())
        co_return product::error_answer("yfinance not installed: pip install yfinance");
    if (!symbol.is_none() && vk::truthy(symbol)) {
        // Upper-cased before the check, so the checked text is also the one requested and shown in
        // the answer.
        const nb::object upper = symbol.attr("upper")();
        if (!cmd::market_data::is_valid_symbol(upper))
            co_return cmd::market_data::invalid_symbol_answer(upper);
        co_return co_await self.attr("_earnings_by_symbol")(upper, from, to);
    }
    co_return co_await self.attr("_earnings_bulk")(from, to);
}

vk::Coro earnings_bulk(nb::object, nb::object from, nb::object to) {
    product::expect_text(from, "_earnings_bulk", "from_");
    product::expect_text(to, "_earnings_bulk", "to_");
    const nb::object yf = global("yf");
    // The captures are copies because the worker thread may still be running after a cancelled
    // call has dropped its coroutine frame.
    const nb::object fetch = nb::cpp_function([yf, from, to]() {
        cmd::market_data::prepare_library();
        return yf.attr("Calendars")(from, to).attr("get_earnings_calendar")("limit"_a = 500,
                                                                            "filter_most_active"_a = false);
    });
    nb::list entries;
    const auto answer = [&] {
        return product::answer(
            {{"mode", "earnings"}, {"from", from}, {"to", to}, {"earningsCalendar", entries}});
    };

    nb::object table;
    std::optional<nb::python_error> failure;
    try {
        table = co_await off_the_loop(fetch);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a cancellation passes through
        // Moving the error out lets the log line and the answer be made after the handler has
        // ended.
        failure.emplace(std::move(e));
    }
    if (failure) {
        // The one request failed: an empty calendar would tell a failure as a quiet week.
        vk::log::warning("[calendar] yfinance bulk earnings: {}", failure->value());
        co_return product::error_answer(cmd::market_data::describe(failure->value()));
    }
    // A fetch that succeeds without rows is a normal answer with an empty list, unlike the failure
    // above.
    if (has_rows(table)) {
        for (nb::handle pair : table.attr("iterrows")())
            entries.append(bulk_entry(pair[nb::int_(0)], pair[nb::int_(1)]));
    }
    co_return answer();
}

// The bounds are not sent to the library: the report dates are fetched whole and `symbol_entries`
// cuts them to the span. Estimates and reported revenue are not cut.
vk::Coro earnings_by_symbol(nb::object, nb::object symbol, nb::object from, nb::object to) {
    product::expect_text(symbol, "_earnings_by_symbol", "symbol");
    product::expect_text(from, "_earnings_by_symbol", "from_", vk::allow_none);
    product::expect_text(to, "_earnings_by_symbol", "to_", vk::allow_none);
    const nb::object yf = global("yf");
    // These attributes fetch when read, so all three reads belong inside the worker; reading one
    // later would block the loop. If one raises, the whole request fails and no partial answer is
    // given.
    const nb::object fetch_symbol = nb::cpp_function([yf, symbol]() {
        cmd::market_data::prepare_library();
        const nb::object ticker = yf.attr("Ticker")(symbol);
        const nb::object dates = ticker.attr("earnings_dates");
        const nb::object estimate = ticker.attr("revenue_estimate");
        return nb::make_tuple(dates, estimate, ticker.attr("quarterly_income_stmt"));
    });

    nb::object tables;
    std::optional<nb::python_error> failure;
    try {
        tables = co_await off_the_loop(fetch_symbol);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    if (failure) {
        // The one request failed: no report dates would tell a failure as a quiet company.
        vk::log::warning("[calendar] yfinance ticker {}: {}", symbol, failure->value());
        co_return product::error_answer(cmd::market_data::describe(failure->value()));
    }
    // The indexes follow the order of the tuple built in `fetch_symbol`: dates, estimates, income
    // statement.
    co_return product::answer({{"mode", "earnings"},
                               {"symbol", symbol},
                               {"earningsCalendar", symbol_entries(tables[0], from, to)},
                               {"revenueEstimate", revenue_estimates(tables[1])},
                               {"revenueActual", revenue_actuals(tables[2])}});
}

}  // namespace velkor::calendar
