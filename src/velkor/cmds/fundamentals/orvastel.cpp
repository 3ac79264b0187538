// The `orvastel` command: every line item of a company's income statement, balance sheet or
// cash-flow statement (or all three), with its level, label and raw USD values, from SEC EDGAR
// through edgartools: one filing's XBRL for a single period, the company facts otherwise.
//
// edgartools is loaded when a run starts. Every EDGAR request is a blocking call made inside
// the coroutine; nothing is kept between runs.
#include <optional>
#include <string>
#include <string_view>

#include <velkor/cmds/kit/kit.hpp>

#include "filings_glue.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleHelp = R"(Command: orvastel

Category: Fundamentals

Full hierarchical financial statements from SEC EDGAR.

Returns every line item in the statement hierarchy with indentation
level, labels, and raw USD values.  No unit conversion applied —
revenue, EPS, dividends are all in raw dollars.

Two data paths:
- Single period (p1): XBRL filing (10-Q / 10-K / 20-F), full hierarchy
- Multi-period (p4/p8/all): Company Facts API, 16 quarters deep

ADR companies (ASML, TSM, etc.) are supported via 20-F filing fallback.

Usage:
    orvastel <symbol> [kind] [periods]

Examples:
    orvastel AAPL        # Full income statement
    orvastel AAPL BS     # Full balance sheet
    orvastel AAPL CF     # Full cash flow statement
    orvastel AAPL ALL    # All three statements
    orvastel AAPL IS p4  # IS with 4 quarters
)";

constexpr const char* kClassHelp = R"(Full hierarchical financial statements from SEC EDGAR.

    Returns every line item with indentation level and raw USD values.

    Usage:
        orvastel <symbol> [kind] [periods]

    Parameters:
        symbol  - Stock ticker (e.g., AAPL, MSFT, TSLA)
        kind    - IS, BS, CF, or ALL (default: IS)
        periods - p1 (single), p4, p8, all (optional, default: p8)

    Returns:
        symbol           Stock symbol
        {IS|BS|CF|ALL}:  statement, period(s)/periods[], line_count,
                         lines[]{level, label, values{period: raw_usd}}
        All values in raw USD (no unit conversion).

    Data source: SEC EDGAR XBRL data via edgartools (no IBKR gateway needed).

    Examples:
        orvastel AAPL       # Full income statement
        orvastel AAPL BS    # Balance sheet
        orvastel AAPL CF    # Cash flow
        orvastel AAPL ALL   # All statements
        orvastel AAPL IS p4 # IS with 4 quarters
    )";

// The number of periods requested from the company facts whatever the user typed. The user's count
// is applied later, in `chosen_columns`, so it can narrow this set but not widen it.
constexpr int kFactsPeriods = 16;
constexpr int kDefaultPeriods = 8;
// Stands in for the lines of a cash-flow statement in the multi-period path; see the early return
// in `facts_record`.
constexpr const char* kCashFlowNote = "Multi-period CF not available via Facts API; use single-period mode";

// Columns of a facts table that describe the row. `columns_outside` takes any column not named
// here for a period, so a further descriptive column in the table would show up as one until it is
// added.
constexpr const char* kFactsMetadataCols[] = {"label",    "depth",   "is_abstract",
                                              "is_total", "section", "confidence"};

nb::object global(const char* name) {
    return vk::module_global(name);
}

// NaN is the one floating-point value that differs from itself. The test relies on standard
// floating-point rules and would break under compiler options that assume NaN never occurs.
bool is_nan(double value) {
    return value != value;
}

// A level cell as the whole number it holds; nothing for NaN, text that is no integer, or a
// fraction. Such a row is left out rather than failing the whole statement.
std::optional<nb::object> whole_level(nb::handle cell) {
    try {
        // pandas turns a whole-number column with gaps into floats, so an ordinary level often
        // arrives as 2.0.
        if (nb::isinstance<nb::float_>(cell)) {
            const double value = vk::as_double(cell);
            // NaN is tested first because converting it to an integer is undefined. For the rest
            // the truncated value must equal the original: 2.0 passes, while 2.5 truncates to 2
            // and is refused.
            if (is_nan(value) || value != static_cast<double>(static_cast<long long>(value)))
                return std::nullopt;
        }
        // Takes the values that are not floats as well: an integer stays as it is and the text "3"
        // becomes 3.
        return vk::builtin("int")(cell);
    } catch (nb::python_error& e) {
        // These are the errors `int` raises for a value it cannot convert. Anything else points to
        // a different problem and goes on to the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
            throw;
        return std::nullopt;
    }
}

// Turns a statement table into the output lines for both data paths. A row survives only with a
// usable label, a whole-number level and at least one number in the chosen periods; the table's
// row order is kept.
nb::list extract_lines(nb::handle, nb::handle df, nb::handle period_cols) {
    // The check belongs before the loop below, where `nb::borrow` takes the object as a list
    // without testing its type.
    vk::expect(period_cols, vk::builtin_type<nb::list>(), "_extract_lines", "period_cols");
    nb::list lines;
    const nb::object columns = df.attr("columns");
    const bool has_label = vk::contains(columns, nb::str("label"));
    // The tables name the indentation column either `depth` or `level`; `depth` wins when both
    // exist. The output key is `level` in both cases.
    const nb::str level_column =
        vk::contains(columns, nb::str("depth")) ? nb::str("depth") : nb::str("level");
    // `iterrows` yields pairs of index and row, and only the row at position 1 is wanted.
    for (nb::handle pair : df.attr("iterrows")()) {
        const nb::object row = pair[nb::int_(1)];
        const nb::str label = has_label ? product::text_of(row[nb::str("label")]) : nb::str("");
        const std::string label_text = vk::str(label);
        // pandas marks a missing label with NaN, whose text is "nan", so that text counts as no
        // label.
        if (label_text.empty() || label_text == "nan") continue;
        // `get` answers None for a column that does not exist, where indexing would raise. A table
        // with neither level column therefore gives no lines instead of an error.
        const nb::object level_cell = row.attr("get")(level_column);
        if (level_cell.is_none()) continue;

        nb::dict values;
        for (nb::handle column : nb::borrow<nb::list>(period_cols)) {
            const nb::object cell = row.attr("get")(column);
            if (cell.is_none()) continue;
            // A cell that is no number is skipped by itself, not together with its row. With cells
            // 10, NaN and 12 over three periods the line keeps two values, so a line can hold
            // fewer periods than were chosen.
            const std::optional<double> number = vk::try_double(cell);
            if (!number || is_nan(*number)) continue;
            // The key is the column's text made by `text_of`, the same call that builds the
            // `periods` list in `facts_record`, so readers can match the two.
            values[product::text_of(column)] = nb::float_(*number);
        }
        // Rows without a single figure, such as section headings, are left out here, before their
        // level is converted.
        if (nb::len(values) == 0) continue;
        const std::optional<nb::object> level = whole_level(level_cell);
        if (!level) continue;
        lines.append(product::answer({{"level", *level}, {"label", label}, {"values", values}}));
    }
    return lines;
}

// Unlike the range applied in the `operating` command, no upper limit is set here; a count above
// the available columns is cut by the slice in `chosen_columns`.
nb::object periods_word(nb::handle raw) {
    product::expect_text(raw, "_parse_periods", "raw");
    return product::parse_periods(
        raw, {.when_empty = nb::int_(kDefaultPeriods), .when_unread = nb::int_(kDefaultPeriods)});
}

// Chooses the data path in `run`: a count equal to 1 reads one filing, and any other value, None
// included, goes to the company facts.
bool is_single_period(nb::handle periods) {
    if (periods.is_none()) return false;
    return periods.equal(nb::int_(1));
}

// The forms are tried in the order written and the first one with any filing wins; the dates of
// different forms are not compared. None means that no form had a filing, which `fetch_xbrl`
// reports.
nb::object latest_filing(nb::handle company) {
    for (const char* form : {"10-Q", "10-K", "20-F"}) {
        const nb::object filings =
            company.attr("get_filings")("form"_a = form, "trigger_full_load"_a = false);
        if (!vk::truthy(filings.attr("empty"))) return filings[nb::int_(0)];
    }
    return nb::none();
}

// The order of the appended kinds is the order in which the statements are fetched and appear in
// the result.
nb::list kinds_of(nb::handle kind) {
    nb::list kinds;
    if (vk::str(kind) == vk::str(global("KIND_ALL"))) {
        kinds.append(global("KIND_IS"));
        kinds.append(global("KIND_BS"));
        kinds.append(global("KIND_CF"));
    } else {
        kinds.append(kind);
    }
    return kinds;
}

bool empty_frame(nb::handle df) {
    return df.is_none() || vk::truthy(df.attr("empty"));
}

// Keeps the order of the table's columns. Both callers depend on it: one takes the first column
// and the other a leading slice.
nb::list columns_outside(nb::handle df, nb::handle metadata) {
    nb::list columns;
    for (nb::handle column : df.attr("columns")) {
        if (!vk::contains(metadata, column)) columns.append(column);
    }
    return columns;
}

// Builds the record of one statement from one filing. `method` and `title` come from
// `STATEMENT_METHODS`; an absent statement and an empty table give different error texts.
nb::dict xbrl_record(nb::handle self, nb::handle xbrl, nb::handle method, nb::handle title) {
    const nb::object stmt = nb::getattr(xbrl.attr("statements"), method)("view"_a = "detailed");
    if (stmt.is_none()) return product::error_answer("{} not available", title);
    const nb::object df = stmt.attr("to_dataframe")();
    if (empty_frame(df)) return product::error_answer("{} data empty", title);
    const nb::list period_cols = columns_outside(df, global("METADATA_COLS"));
    // A filing's table can hold comparison periods too, but only the first period column is used.
    // Without any, `chosen` stays empty, so no row has a value and the line count is 0.
    const nb::object period = nb::len(period_cols) != 0 ? nb::object(period_cols[0]) : nb::str("");
    nb::list chosen;
    if (vk::truthy(period)) chosen.append(period);
    const nb::object lines = self.attr("_extract_lines")(df, chosen);
    return product::answer(
        {{"statement", title}, {"period", period}, {"line_count", nb::len(lines)}, {"lines", lines}});
}

// The parameters are owning objects, not handles: a coroutine can run after its caller's
// references are gone, and the copies in its frame keep the Python objects alive until it ends.
vk::Coro fetch_xbrl(nb::object self, nb::object company, nb::object symbol, nb::object kind) {
    product::expect_text(symbol, "_fetch_xbrl", "symbol");
    product::expect_text(kind, "_fetch_xbrl", "kind");
    // A failure up to this point concerns the whole filing, so it is answered at the top level,
    // while the failures in the loop below are stored under their own kind.
    const nb::object filing = self.type().attr("_get_latest_filing")(company);
    if (filing.is_none()) co_return product::error_answer("No filing found");
    const nb::object xbrl = filing.attr("xbrl")();
    if (xbrl.is_none()) co_return product::error_answer("No XBRL data");

    nb::dict result;
    result["symbol"] = symbol;
    for (nb::handle k : kinds_of(kind)) {
        const nb::object pair = global("STATEMENT_METHODS")[k];
        // The try sits inside the loop so that one unreadable statement becomes an error entry and
        // the other kinds of an ALL request are still delivered.
        try {
            result[k] = xbrl_record(self, xbrl, pair[0], pair[1]);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::error("[orvastel] Error fetching {}: {}", k, e.value());
            result[k] = product::error_answer(velkor::filings::failure_text(e));
        }
    }
    co_return result;
}

// No count or 0: every column; n: the first n; -n: all but the last n.
nb::list chosen_columns(const nb::list& columns, nb::handle periods) {
    // This returns the caller's own list and not a copy, so the result should only be read.
    if (periods.is_none() || nb::cast<long long>(nb::int_(nb::borrow(periods))) == 0) return columns;
    // A Python slice copes with counts past the end: of 16 columns, 4 keeps the first four, 40
    // keeps all 16 and -2 keeps the first 14.
    return nb::borrow<nb::list>(
        columns.attr("__getitem__")(vk::builtin("slice")(nb::none(), nb::borrow(periods))));
}

// Asks for quarterly figures first and falls back to annual ones, then cuts the columns to the
// requested count. The periods of one record are thus either all quarterly or all annual.
nb::dict facts_record(nb::handle self, nb::handle facts, nb::handle kind, nb::handle method, nb::handle title,
                      nb::handle periods) {
    const nb::object accessor = nb::getattr(facts, method);
    nb::object stmt = accessor("periods"_a = kFactsPeriods, "annual"_a = false);
    nb::object df = stmt.is_none() ? nb::none() : stmt.attr("to_dataframe")();
    if (empty_frame(df)) {
        // No quarterly figures: the annual ones answer, even when there are none.
        stmt = accessor("periods"_a = kFactsPeriods, "annual"_a = true);
        df = stmt.is_none() ? nb::none() : stmt.attr("to_dataframe")();
    }
    // Tested after the fallback, so both errors describe the annual attempt. The order matters:
    // `df` is also None when `stmt` is, and the second test alone would report missing statements
    // as empty ones.
    if (stmt.is_none()) return product::error_answer("{} not available", title);
    if (empty_frame(df)) return product::error_answer("{} data empty", title);
    // The note comes after the emptiness checks, so a company without any cash-flow data gets the
    // error and not the hint to use another mode.
    if (vk::str(kind) == vk::str(global("KIND_CF")))
        return product::answer({{"statement", title}, {"note", kCashFlowNote}});
    const nb::list columns = columns_outside(df, global("FACTS_METADATA_COLS"));
    if (nb::len(columns) == 0) return product::error_answer("No period columns");
    const nb::list chosen = chosen_columns(columns, periods);
    nb::list labels;
    // Built from the same list that goes to `_extract_lines`, so a period is listed here even when
    // some lines hold no value for it.
    for (nb::handle column : chosen) labels.append(product::text_of(column));
    const nb::object lines = self.attr("_extract_lines")(df, chosen);
    return product::answer(
        {{"statement", title}, {"periods", labels}, {"line_count", nb::len(lines)}, {"lines", lines}});
}

vk::Coro fetch_facts(nb::object self, nb::object company, nb::object symbol, nb::object kind,
                     nb::object periods) {
    product::expect_text(symbol, "_fetch_facts", "symbol");
    product::expect_text(kind, "_fetch_facts", "kind");
    vk::expect(periods, vk::builtin_type<nb::int_>(), "_fetch_facts", "periods", vk::allow_none);
    // Fetched once and shared by the kinds in the loop, so ALL does not repeat the request for
    // each statement.
    const nb::object facts = company.attr("get_facts")();
    if (facts.is_none()) co_return product::error_answer("No company facts available");

    nb::dict result;
    result["symbol"] = symbol;
    for (nb::handle k : kinds_of(kind)) {
        const nb::object pair = global("STATEMENT_METHODS")[k];
        try {
            result[k] = facts_record(self, facts, k, pair[0], pair[1], periods);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::error("[orvastel] Error fetching {}: {}", k, e.value());
            result[k] = product::error_answer(velkor::filings::failure_text(e));
        }
    }
    co_return result;
}

// None and other falsy fields are answered before `upper` is called on them. Stripping can still
// leave nothing, which is why the callers test the length afterwards.
nb::object normalised(nb::handle field) {
    if (field.is_none() || !vk::truthy(field)) return nb::str("");
    return field.attr("upper")().attr("strip")();
}

// Loads the library, declares the identity, checks the input, finds the company and only then
// picks a data path. A refused identity is therefore reported before a bad symbol or kind.
vk::Coro run(nb::object self) {
    const nb::object edgar = velkor::edgar::load();
    // SEC EDGAR expects automated clients to identify themselves, so this has to come ahead of the
    // company lookup and the requests after it.
    if (std::optional<nb::dict> refused = velkor::filings::declare_identity(edgar)) co_return *refused;

    const nb::object symbol = normalised(self.attr("symbol"));
    if (nb::len(symbol) == 0)
        co_return product::error_answer("Symbol is required. Usage: orvastel <symbol> [kind]");
    nb::object kind = normalised(self.attr("kind"));
    if (nb::len(kind) == 0) kind = global("KIND_IS");
    // The static methods are reached through the class. `type()` returns a borrowed handle, and
    // `nb::borrow` turns it into a reference that the coroutine frame owns.
    const nb::object cls = nb::borrow(self.type());
    const nb::object periods = cls.attr("_parse_periods")(self.attr("periods_str"));
    const nb::object kinds =
        nb::make_tuple(global("KIND_IS"), global("KIND_BS"), global("KIND_CF"), global("KIND_ALL"));
    // Checked before the company lookup, so a mistyped kind is answered without one.
    if (!vk::contains(kinds, kind))
        co_return product::error_answer("Invalid kind '{}'. Use IS, BS, CF, or ALL.", kind);

    // The two results belong together: `refused` has to be tested before `company` is used.
    auto [company, refused] = velkor::filings::company_for(edgar, symbol);
    if (refused) co_return *refused;
    if (vk::truthy(cls.attr("_is_single_period")(periods)))
        co_return co_await self.attr("_fetch_xbrl")(company, symbol, kind);
    co_return co_await self.attr("_fetch_facts")(company, symbol, kind, periods);
}

template <std::size_t N>
nb::set name_set(const char* const (&names)[N]) {
    nb::set set;
    for (const char* name : names) set.add(nb::str(name));
    return set;
}

// A string view need not end in a zero byte, so its length is passed along; the overload for plain
// C strings can rely on the terminator.
template <size_t N>
nb::set name_set(const std::string_view (&names)[N]) {
    nb::set set;
    for (std::string_view name : names) set.add(nb::str(name.data(), name.size()));
    return set;
}

}  // namespace

VK_MODULE(orvastel, m) {
    m.doc() = kModuleHelp;
    m.attr("KIND_IS") = "IS";
    m.attr("KIND_BS") = "BS";
    m.attr("KIND_CF") = "CF";
    m.attr("KIND_ALL") = "ALL";
    // The keys must equal the `KIND_*` values, because the fetchers index this map by kind. The
    // first item of a pair is looked up both on a filing's statements and on the company facts, so
    // it has to name a method of both; the second is the title shown.
    nb::dict methods;
    methods["IS"] = nb::make_tuple("income_statement", "Income Statement");
    methods["BS"] = nb::make_tuple("balance_sheet", "Balance Sheet");
    methods["CF"] = nb::make_tuple("cash_flow_statement", "Cash Flow Statement");
    m.attr("STATEMENT_METHODS") = methods;
    m.attr("METADATA_COLS") = name_set(velkor::edgar::kStatementMetadataColumns);
    m.attr("FACTS_METADATA_COLS") = name_set(kFactsMetadataCols);

    // `run` and the fetchers call one another through these registered Python names, so a name
    // changed here must be changed at its lookup too.
    cmd::Command(m, "IOpOrvastel", {"orvastel"})
        .doc(kClassHelp)
        .arg("symbol", {.desc = "Stock symbol", .fallback = nb::str("")})
        .arg("kind", {.desc = "IS/BS/CF/ALL (default: IS)", .fallback = nb::str("")})
        .arg("periods_str", {.desc = "Periods: p1/p4/p8/all", .shown_as = "periods", .fallback = nb::str("")})
        .coroutine("_fetch_xbrl", &fetch_xbrl, "company"_a.none(), "symbol"_a.none(), "kind"_a.none())
        .coroutine("_fetch_facts", &fetch_facts, "company"_a.none(), "symbol"_a.none(), "kind"_a.none(),
                   "periods"_a.none())
        .method("_extract_lines", &extract_lines, "df"_a.none(), "period_cols"_a.none())
        .staticmethod("_get_latest_filing", &latest_filing, "company"_a.none())
        .staticmethod("_parse_periods", &periods_word, "raw"_a.none())
        .staticmethod("_is_single_period", &is_single_period, "periods"_a.none())
        .run(&run);
}
