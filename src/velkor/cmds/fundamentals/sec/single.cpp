// One filing's answer (its metrics over every period column, their comparisons and segments),
// the fiscal quarter a filing reports, and the fourth quarter's segments: the annual report's
// values less the three quarterly reports' of the same year, derived only when all three
// quarters were found (a missing quarter would otherwise be counted inside the fourth).
#include <array>

#include "sec.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::sec {
namespace {

// Must hold every name q4_group can return: the groups are created from this array, and storing
// under a name missing there would raise a KeyError. Its order is also the order of the groups in
// the answer.
constexpr std::array<const char*, 3> kQ4Groups{"revenue", "cost", "operating_income"};

// Sorts by the name alone, as the flat map keeps no concept beside the value. Cost is tested
// first, and a name with neither word counts as revenue: "Cost of services" goes to cost,
// "Products" to revenue.
const char* q4_group(nb::handle name) {
    if (contains_text(name, "Cost") || contains_text(name, "cost")) return "cost";
    if (contains_text(name, "Operating") || contains_text(name, "operating")) return "operating_income";
    return "revenue";
}

// Takes owned objects by value, because a coroutine's frame keeps its parameters across
// suspension, while a borrowed handle could outlive the object it points to.
vk::Coro single_period(nb::object self, nb::object symbol, nb::object xbrl, nb::object segments,
                       nb::object periods_override) {
    std::optional<nb::dict> answer;
    try {
        const nb::object statement = xbrl.attr("statements").attr("income_statement")("view"_a = "detailed");
        if (statement.is_none()) co_return error_map(cat("No income statement found for ", symbol));
        const nb::object df = statement.attr("to_dataframe")();
        if (df.is_none() || vk::truthy(df.attr("empty"))) {
            co_return error_map(cat("Could not convert income statement to DataFrame for ", symbol));
        }
        const nb::list columns = period_columns(df, kMetadataColumns);
        if (nb::len(columns) == 0) co_return error_map(cat("No period columns found for ", symbol));
        // The steps are called through self rather than directly, so an attribute replaced on the
        // Python class or instance takes effect.
        nb::object metrics = self.attr("_extract_metrics")(df, columns);
        // A comparison needs two columns; with a single one the metrics are returned as extracted.
        if (nb::len(columns) >= 2) metrics = self.attr("_calculate_comparisons")(metrics, columns);
        // Segments passed in are used as they are, which lets a caller supply ones built
        // elsewhere; the table is searched only when none came.
        if (segments.is_none()) segments = self.attr("_extract_segments")(df, columns);
        // The argument was already checked when the coroutine was made, so this concerns what the
        // method call above returned.
        if (!nb::isinstance<nb::dict>(segments)) vk::raise(PyExc_TypeError, "segments must be a map");
        nb::dict result;
        result["symbol"] = symbol;
        // A non-empty override changes only the listed periods. The metrics are still extracted
        // from the table's own columns.
        result["periods"] = (!periods_override.is_none() && nb::len(periods_override) > 0)
                                ? periods_override
                                : nb::object(columns);
        result["consolidated"] = metrics;
        result["segments"] = segments;
        answer = result;
    } catch (nb::python_error& e) {
        // Only ordinary errors become an answer; cancellation and exits must leave the coroutine
        // as exceptions.
        if (!ordinary(e)) throw;
        const nb::str message(e.value());
        vk::log::error("{}", nb::str("[sec] Error in single period fetch for ") + nb::str(symbol) +
                                 nb::str(": ") + message);
        answer = error_map(nb::str("Failed to fetch single period data: ") + message);
    }
    co_return *answer;
}

// Sum of each segment over the three quarterly reports, or nothing when one of them gave none.
std::optional<nb::dict> quarterly_sums(nb::handle self, nb::handle company, nb::handle year) {
    nb::dict sums;
    for (int quarter = 1; quarter <= 3; ++quarter) {
        const nb::object flat = self.attr("_get_xbrl_segments_for_filing")(company, "10-Q", year, quarter);
        // One empty quarter ends the whole sum, without asking for the remaining quarters.
        if (nb::len(flat) == 0) return std::nullopt;
        for (auto [name, value] : nb::borrow<nb::dict>(flat)) {
            // Starts each sum at integer zero, as Python's sum() does. A segment with 10.0, 12.0
            // and 11.5 over the three quarters ends at 33.5.
            sums[name] =
                sums.contains(name) ? nb::object(sums[name] + value) : nb::object(nb::int_(0) + value);
        }
    }
    return sums;
}

// Returns the flat map of the fiscal year, or an empty one when no annual report gave segments or
// a read failed; the caller then derives nothing.
nb::object annual_segments(nb::handle self, nb::handle company, nb::handle year) {
    nb::object annual = nb::dict();
    try {
        const nb::list reports(company.attr("get_filings")("form"_a = "10-K", "amendments"_a = false));
        for (nb::handle report : reports) {
            const nb::object quarter = self.attr("_get_filing_period_quarter")(report);
            // Quarter 4 is how an annual report is recognised here. The year is not tested at this
            // point: the call below looks for it in the column names.
            if (quarter.is_none() || !quarter.equal(nb::int_(4))) continue;
            annual = self.attr("_get_xbrl_segments_for_filing")(company, "10-K", year, 4);
            if (nb::len(annual) > 0) break;
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        vk::log::warning("{}", nb::str("[sec] Failed to get FY segments: ") + nb::str(e.value()));
    }
    return annual;
}

}  // namespace

// Reads the quarter from the first column name that carries a marker, and looks at no later one:
// "2024-12-31 (FY)" gives 4 and "2024-03-31 (Q1)" gives 1. Names without a marker, such as the
// descriptive columns, are passed over.
nb::object get_filing_period_quarter(nb::handle, nb::handle filing) {
    try {
        const nb::object df = statement_table(filing);
        for (nb::handle column : df.attr("columns")) {
            const nb::str name(column);
            const bool annual = contains_text(name, "(FY");
            if (!annual && !contains_text(name, "(Q")) continue;
            if (annual) return nb::int_(4);
            nb::object part = name.attr("rsplit")("(Q", 1)[1];
            // Cuts "2024-03-31 (Q1)" down to "1". Text inside the brackets that is more than a
            // number does not read as an integer, and the answer is then none.
            part = part.attr("split")(")", 1)[0];
            const std::optional<nb::object> quarter = read_integer(part.attr("strip")());
            return quarter ? *quarter : nb::none();
        }
    } catch (nb::python_error& e) {
        // An unreadable filing gives none, like one without a marker, so a scan over many filings
        // continues past it.
        if (!ordinary(e)) throw;
    }
    return nb::none();
}

// The arguments are checked when the coroutine is made, so a wrong one fails the call itself.
vk::Coro earnings_single_period(nb::object self, nb::object symbol, nb::object, nb::object xbrl,
                                nb::object segments, nb::object periods_override) {
    vk::expect(symbol, vk::builtin("str"), "_earnings_single_period", "symbol");
    vk::expect(segments, vk::builtin("dict"), "_earnings_single_period", "segments", vk::allow_none);
    vk::expect(periods_override, vk::builtin("list"), "_earnings_single_period", "periods_override",
               vk::allow_none);
    return single_period(std::move(self), std::move(symbol), std::move(xbrl), std::move(segments),
                         std::move(periods_override));
}

// Subtracts the sum of the first three quarters from the annual value, segment by segment. The
// quarters are fetched first, so the annual report is not requested at all when one of them is
// missing.
nb::object calculate_q4_segments(nb::handle self, nb::handle company, nb::handle year) {
    if (!nb::isinstance<nb::int_>(year)) vk::refuse_type(year, "int", "_calculate_q4_segments", "year");
    const std::optional<nb::dict> sums = quarterly_sums(self, company, year);
    if (!sums) return nb::dict();
    const nb::object annual = annual_segments(self, company, year);
    if (nb::len(annual) == 0 || nb::len(*sums) == 0) return nb::dict();
    nb::dict groups;
    for (const char* group : kQ4Groups) groups[group] = nb::dict();
    const nb::handle round = vk::builtin("round");
    const nb::dict annual_map = nb::borrow<nb::dict>(annual);
    for (auto [name, value] : annual_map) {
        const nb::object sum = sums->contains(name) ? nb::object((*sums)[name]) : nb::object(nb::int_(0));
        // Covers a segment absent from all three quarters as well as one that sums to zero.
        // Without this skip the full annual amount would be shown as the fourth quarter.
        if (sum.equal(nb::int_(0))) continue;
        nb::dict q4;
        // Values are in millions, so three decimals keep thousands: an annual 46.0 less 33.5 gives
        // 12.5.
        q4["Q4"] = round(value - sum, 3);
        nb::dict entry;
        entry["values"] = q4;
        groups[q4_group(name)][name] = entry;
    }
    nb::dict result;
    for (const char* group : kQ4Groups) {
        // Groups that received no segment are left out, as in the grouped map of a single filing.
        const nb::object members = groups[group];
        if (nb::len(members) > 0) result[group] = members;
    }
    return result;
}

}  // namespace velkor::sec
