/*
 * Turns the words of a `sec` command into symbol, year, quarters and periods, passes them to the
 * earnings coroutine, and registers the command with its Python methods. The first part holds
 * helpers shared with the sibling files: text and integer tests, the choice of period columns, and
 * a filing's statement table. A command enters at run, which reads the argument fields and awaits
 * `_earnings`; that takes one filing when periods is 1 and the company facts otherwise. parse_args
 * instead reads a flat list of words, where the shape of each word decides its role.
 */
#include "sec.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::sec {

bool is_text(nb::handle value) {
    return nb::isinstance<nb::str>(value);
}

bool contains_text(nb::handle text, const char* part) {
    return vk::contains(text, nb::str(part));
}

// str.isalpha(): Unicode letters, false for "". Digits are ASCII digits, as every typed number's
// are ("٢٠٢٥" is no year), false for "".
bool is_alpha(nb::handle text) {
    return vk::truthy(text.attr("isalpha")());
}
bool is_decimal(nb::handle text) {
    return is_text(text) && vk::all_digits(vk::str(text));
}

// The comparison is made on Python objects, so an integer of any size is handled without overflow.
// The value must be a number: text would raise a TypeError.
bool in_quarter_range(nb::handle value) {
    return value.operator>=(nb::int_(1)) && value.operator<=(nb::int_(4));
}

// A sign and ASCII digits (vk::parse_whole, no grouping), or nothing.
std::optional<nb::object> read_integer(nb::handle text) {
    if (!is_text(text)) return std::nullopt;
    const std::optional<long> value = vk::parse_whole(vk::str(text), false);
    if (!value) return std::nullopt;
    return nb::object(nb::int_(*value));
}

// Keeps the table's own column order, on which the comparisons by position rely.
nb::list period_columns(nb::handle df, std::span<const std::string_view> metadata) {
    nb::list columns;
    for (nb::handle column : df.attr("columns")) {
        bool descriptive = false;
        // A label that is not text cannot equal a metadata name, so it is kept as a period.
        if (is_text(column)) {
            const std::string name = vk::str(column);  // a lone surrogate names no descriptive column
            for (std::string_view m : metadata) descriptive = descriptive || name == m;
        }
        if (!descriptive) columns.append(column);
    }
    return columns;
}

// The filing must have XBRL data. If xbrl() gives None, the attribute lookup on it raises, and the
// error is left to the caller: fiscal_year then treats the year as unreadable.
nb::object statement_table(nb::handle filing) {
    const nb::object statement =
        filing.attr("xbrl")().attr("statements").attr("income_statement")("view"_a = "detailed");
    return statement.attr("to_dataframe")();
}

}  // namespace velkor::sec

namespace {

using namespace velkor::sec;

constexpr const char* kUsageError = "Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]";

constexpr const char* kModuleHelp =
    "Command: sec\n\nCategory: Fundamentals\n\n"
    "Note: To list SEC filings (10-K, 10-Q, 8-K, etc.), use the `filings` command.\n";

constexpr const char* kHelp = R"(SEC EDGAR financial data from SEC XBRL filings.

    Fetches income statement data, key metrics and segment breakdowns from SEC EDGAR
    XBRL data through edgartools.

    Usage:
        sec <symbol> [year] [quarter] [periods]

    Parameters:
        symbol:  Stock symbol (e.g., MSFT, GOOGL, AAPL)
        year:    Year in YYYY format (optional, e.g., 2025)
        quarter: Quarter in q1-q4 format (optional, e.g., q1, q2)
        periods: Number of periods: p1 (single, default), p4, p8, all

    Modes:
        Single period (p1, default): uses the XBRL data of one filing for a detailed
            segment breakdown; returns the consolidated metrics and the segment data.
            Supports Revenue, Operating Income, Net Income and EPS.
        Multi-period (p4, p8, all): uses the company facts for historical trend data;
            returns trends with year-over-year and quarter-over-quarter comparisons,
            without a segment breakdown.

    Supported:
        US companies with 10-Q and 10-K filings (MSFT, GOOGL, META, AMZN, AAPL, NVDA,
        TSLA, PLTR and others); foreign issuers with 20-F filings (TSM, ASML and others).

    Returns:
        Single period: consolidated Revenue, Operating Income, Net Income and EPS;
            segments with revenue, cost and operating_income.
        Multi-period: the consolidated figures with the comparisons, and the filter
            information (year, quarters, periods).

    Data comes from SEC EDGAR XBRL through edgartools; no IBKR gateway is needed.
    SEC asks for a contact: the e-mail address in VELKOR_EDGAR_EMAIL is declared.

    Examples:
        sec MSFT            # latest quarter with segments
        sec MSFT p8         # last 8 quarters, trend
        sec MSFT 2025 q1    # Q1 2025
        sec GOOGL           # latest quarter with segments
        sec TSM             # foreign issuer with 20-F filings
)";

nb::str lower(nb::handle text) {
    return nb::borrow<nb::str>(text.attr("lower")());
}

bool starts_with(nb::handle text, const char* prefix) {
    return nb::cast<bool>(text.attr("startswith")(prefix));
}

// Gives None, not an error, for anything that is not a whole number from 1900 to 2100, both ends
// included: "2025" is a year, "1899", "q1" and "p8" are not. This lets run offer the same word to
// the quarter and period readers.
nb::object parse_year(nb::handle, nb::handle y_str) {
    // The binding lets None through, so the type is checked here before the length is taken.
    vk::expect(y_str, vk::builtin("str"), "_parse_year", "y_str");
    if (nb::len(y_str) == 0 || starts_with(lower(y_str), "q")) return nb::none();
    const std::optional<nb::object> value = read_integer(y_str);
    if (!value) return nb::none();
    const nb::int_ low(1900), high(2100);
    if (*value < low || *value > high) return nb::none();
    return *value;
}

// Reads character by character, not as one number: "q1" gives [1], "q13" gives quarters 1 and 3,
// and "q5" gives nothing. Repeats and the typed order are kept; callers that need a clean list use
// distinct_sorted.
nb::list parse_quarter(nb::handle, nb::handle q_str) {
    vk::expect(q_str, vk::builtin("str"), "_parse_quarter", "q_str");
    nb::list quarters;
    for (nb::handle character : q_str) {
        // The digit test must come first, because converting a letter such as the leading "q" to
        // an integer would raise.
        if (!is_decimal(character)) continue;
        const nb::int_ digit(character);
        if (in_quarter_range(digit)) quarters.append(digit);
    }
    return quarters;
}

// An empty word means 1, so a bare `sec MSFT` is answered from one filing with segments. A word
// that cannot be read means 4, which leads to the multi-period way.
nb::object periods_word(nb::handle, nb::handle p_str) {
    product::expect_text(p_str, "_parse_periods", "p_str");
    return product::parse_periods(p_str, {.when_empty = nb::int_(1),
                                          .when_unread = nb::int_(4),
                                          .strip = false,
                                          .bare_number = true,
                                          .digits_only = true});
}

// Repeats removed, in ascending order.
nb::list distinct_sorted(nb::handle values) {
    return nb::borrow<nb::list>(vk::builtin("sorted")(vk::builtin("set")(values)));
}

// Each word is sorted by its shape, and the order of the tests matters. ["msft", "2025", "q1"]
// gives MSFT, 2025, quarters [1] and the starting periods of 8. A word that fits no test is
// ignored, and a later year or periods word replaces an earlier one, while quarters add up.
nb::dict parse_args(nb::handle self, nb::handle args) {
    vk::expect(args, vk::builtin("list"), "_parse_args", "args");
    nb::object symbol = nb::str("");
    nb::object year = nb::none();
    nb::list quarters;
    // The starting value differs from run, where an empty periods field is read as 1.
    nb::object periods = nb::int_(8);
    for (nb::handle word : args) {
        vk::expect(word, vk::builtin("str"), "_parse_args", "args");
        const nb::str low = lower(word);
        // The first purely alphabetic word is the symbol, even if it is "all" or starts with "q"
        // or "p"; such words have their other meaning only once a symbol is set. "q1" contains a
        // digit, so it may stand before the symbol.
        if (nb::len(symbol) == 0 && is_alpha(word)) {
            symbol = word.attr("upper")();
        } else if (starts_with(low, "q")) {
            quarters.extend(parse_quarter(self, word));
        } else if (starts_with(low, "p") || low.equal(nb::str("all"))) {
            periods = periods_word(self, word);
        } else if (is_decimal(word)) {
            // A bare number is tried as a year first. "3" is outside the year range and becomes
            // quarter 3, whereas "0003" is four characters long and is dropped, as a mistyped year
            // rather than a quarter.
            const nb::object as_year = parse_year(self, word);
            if (!as_year.is_none()) {
                year = as_year;
            } else if (const std::optional<nb::object> value = read_integer(word);
                       nb::len(word) != 4 && value && in_quarter_range(*value)) {
                quarters.append(*value);
            }
        } else if (const std::optional<nb::object> value = read_integer(word);
                   value && in_quarter_range(*value)) {
            // Reached by signed numbers, which are not all digits: "+3" adds quarter 3, while "-3"
            // is out of range and ignored.
            quarters.append(*value);
        }
    }
    nb::dict answer;
    answer["symbol"] = symbol;
    answer["year"] = year;
    // Quarters may have been collected from several words, so "q3 q1 3" ends as [1, 3].
    answer["quarters"] = distinct_sorted(quarters);
    answer["periods"] = periods;
    return answer;
}

// The fields are filled by position, so a quarter or period word typed right after the symbol
// lands in year_input. That field is therefore read up to three times: as a year, as quarters and
// as periods.
vk::Coro run(nb::object self) {
    const nb::object field = self.attr("symbol");
    // The symbol falls back to empty text when omitted, so the usage answer is given before any
    // other field is read.
    if (nb::len(field) == 0) co_return product::error_answer(kUsageError);
    const nb::object symbol = field.attr("upper")();
    const nb::object year_input = self.attr("year_input");
    const nb::object year = parse_year(self, year_input);
    nb::list quarters = parse_quarter(self, self.attr("quarter_input"));
    nb::object periods = periods_word(self, self.attr("periods_input"));
    const nb::str year_word = lower(year_input);
    if (nb::len(year_word) > 0 && starts_with(year_word, "q")) {
        // `sec MSFT q3` has no year but quarters [3]. Quarters found here join those of the
        // quarter field: "q3" here with "q1" there gives [1, 3]. A word such as "q9" yields
        // nothing and leaves the list as it was.
        const nb::list more = parse_quarter(self, year_input);
        if (nb::len(more) > 0) {
            quarters.extend(more);
            quarters = distinct_sorted(quarters);
        }
    }
    // A period word in the year position overrides the periods field, which is how `sec MSFT p8`
    // becomes a multi-period request.
    if (nb::len(year_word) > 0 && starts_with(year_word, "p")) periods = periods_word(self, year_input);
    vk::log::info("{}", vk::format("[sec] earnings {} year={} quarters={} periods={}", symbol, year, quarters,
                                   periods));
    // Called through the Python attribute, not the C++ function, so the name must match the one
    // registered below.
    co_return co_await self.attr("_earnings")(symbol, year, quarters, periods);
}

}  // namespace

// The registered names are a contract within the program: earnings looks up
// "_earnings_multi_period", "_earnings_single_period" and "_calculate_q4_segments" on self, and
// run looks up "_earnings". Renaming one only here fails at run time, not at compile time. The
// none() marks let None reach the functions, so each must deal with it itself.
VK_MODULE(sec, m) {
    m.doc() = kModuleHelp;
    // The four arguments fall back to empty text rather than None, which is what lets run take
    // lengths and hand the fields straight to readers that accept only text.
    cmd::Command(m, "IOpSec", {"sec"})
        .doc(kHelp)
        .arg("symbol", {.desc = "Stock symbol", .fallback = nb::str("")})
        .arg("year_input", {.desc = "Year (YYYY), quarter (q1-q4), or periods (p1/p4/p8/all)",
                            .shown_as = "year",
                            .fallback = nb::str("")})
        .arg("quarter_input", {.desc = "Quarter (q1-q4) or periods (p4/p8/all)",
                               .shown_as = "quarter",
                               .fallback = nb::str("")})
        .arg("periods_input", {.desc = "Periods: p1 (single, default), p4, p8, all",
                               .shown_as = "periods",
                               .fallback = nb::str("")})
        .method("_parse_quarter", &parse_quarter, "q_str"_a.none())
        .method("_parse_periods", &periods_word, "p_str"_a.none())
        .method("_parse_year", &parse_year, "y_str"_a.none())
        .method("_parse_args", &parse_args, "args"_a.none())
        .method("_safe_parse", &safe_parse, "v"_a.none())
        .method("_calculate_yoy", &calculate_yoy, "curr"_a.none(), "prev"_a.none())
        .method("_extract_metrics", &extract_metrics, "df"_a.none(), "period_cols"_a.none())
        .method("_calculate_comparisons", &calculate_comparisons, "metrics"_a.none(), "period_cols"_a.none())
        .method("_filter_periods", &filter_periods, "period_cols"_a.none(), "year"_a.none(),
                "quarters"_a.none())
        .method("_extract_display_periods", &extract_display_periods, "all_period_cols"_a.none(),
                "year"_a.none(), "quarters"_a.none(), "periods"_a.none())
        .method("_is_single_period", &is_single_period, "periods"_a.none(),
                "Determine if this is a single period request (should use XBRL with segment).")
        .coroutine("_earnings_single_period", &earnings_single_period, "symbol"_a.none(), "filing"_a.none(),
                   "xbrl"_a.none(), "segments"_a.none() = nb::none(),
                   "periods_override"_a.none() = nb::none())
        .method("_extract_segments", &extract_segments, "df"_a.none(), "period_cols"_a.none(),
                "seg_col"_a.none() = nb::none())
        .coroutine("_earnings_multi_period", &earnings_multi_period, "symbol"_a.none(),
                   "year"_a.none() = nb::none(), "quarters"_a.none() = nb::none(),
                   "periods"_a.none() = nb::int_(8), "Fetch multi-period data using Company Facts API.")
        .method("_get_filing_period_quarter", &get_filing_period_quarter, "filing"_a.none())
        .method("_get_xbrl_segments_for_filing", &get_xbrl_segments_for_filing, "company"_a.none(),
                "form"_a.none(), "year"_a.none(), "quarter"_a.none())
        .method("_calculate_q4_segments", &calculate_q4_segments, "company"_a.none(), "year"_a.none())
        .coroutine("_earnings", &earnings, "symbol"_a.none(), "year"_a.none() = nb::none(),
                   "quarters"_a.none() = nb::none(), "periods"_a.none() = nb::int_(8))
        .run(&run);
}
