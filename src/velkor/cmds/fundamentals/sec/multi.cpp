// Runs of quarters from the company facts: 16 quarters, newest first, filtered by year and
// quarter on the column names alone ("Q3 2024": the year's digits, "q" and the quarter's digit),
// then cut to the count asked for. The metrics cover every column, so a shown quarter compares
// with its neighbours in the whole table.
#include <array>

#include "../edgar.hpp"
#include "sec.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::sec {
namespace {

// Any column not named here is taken for a period by period_columns. A further descriptive column
// in the table must be added, or it would be shown and compared as a quarter.
constexpr std::array<std::string_view, 6> kFactsMetadata{"label",    "depth",   "is_abstract",
                                                         "is_total", "section", "confidence"};

// None and 0 both count as not given, so a year or period count of 0 means no restriction.
bool given_and_nonzero(nb::handle value) {
    return !value.is_none() && vk::truthy(value);
}

bool has_items(nb::handle values) {
    return !values.is_none() && nb::len(values) > 0;
}

// Runs a callable without arguments on a worker thread, so a slow fetch does not hold up the event
// loop.
nb::object to_thread(nb::handle function) {
    return vk::import("asyncio").attr("to_thread")(function);
}

}  // namespace

// A column must fit the year and at least one of the quarters. With 2024 and [1, 3], "Q3 2024" and
// "Q1 2024" stay while "Q3 2023" and "Q2 2024" go. The order of the columns is kept, and an empty
// or None quarters lets every quarter through.
nb::object filter_periods(nb::handle, nb::handle period_cols, nb::handle year, nb::handle quarters) {
    const bool by_year = given_and_nonzero(year);
    const nb::object year_text = by_year ? nb::object(nb::str(year)) : nb::object(nb::none());
    nb::list kept;
    for (nb::handle column : period_cols) {
        if (by_year && !vk::contains(column, year_text)) continue;
        if (has_items(quarters)) {
            const nb::object name = column.attr("lower")();
            bool matched = false;
            for (nb::handle q : quarters) {
                if (vk::contains(name, nb::str("q") + nb::str(q))) {
                    matched = true;
                    break;
                }
            }
            if (!matched) continue;
        }
        kept.append(column);
    }
    return kept;
}

// The filter comes before the cut, so the count applies to matching quarters: quarters [3] with
// periods 2 gives the two newest third quarters, not those among the two newest columns.
nb::object extract_display_periods(nb::handle self, nb::handle all_period_cols, nb::handle year,
                                   nb::handle quarters, nb::handle periods) {
    nb::object chosen;
    if (given_and_nonzero(year)) {
        chosen = filter_periods(self, all_period_cols, year, has_items(quarters) ? quarters : nb::list());
    } else if (has_items(quarters)) {
        chosen = filter_periods(self, all_period_cols, nb::none(), quarters);
    } else {
        chosen = nb::list(all_period_cols);
    }
    // Slicing past the end is harmless in Python: asking for eight where three matched gives
    // three.
    if (given_and_nonzero(periods)) {
        chosen = chosen[nb::slice(nb::none(), periods, nb::none())];
    }
    return chosen;
}

// None is not a single period. Only a value equal to 1 sends earnings to the one-filing way; any
// other goes to the company facts.
nb::object is_single_period(nb::handle, nb::handle periods) {
    return nb::bool_(!periods.is_none() && periods.equal(nb::int_(1)));
}

// Also registered as a method of its own, so it checks the identity itself instead of relying on
// earnings having done so. Ordinary failures come back as an error dict, and others are rethrown.
vk::Coro earnings_multi_period(nb::object self, nb::object symbol, nb::object year, nb::object quarters,
                               nb::object periods) {
    const nb::object edgar_module = edgar::load();
    if (!edgar::declare_identity(edgar_module)) co_return edgar::missing_identity_answer();

    nb::object company;
    // The company lookup has its own try block so that its failure is reported as such, apart from
    // errors in the facts and the table.
    std::optional<nb::dict> failed;
    try {
        edgar::ensure_reachable();
        company = co_await vk::import("asyncio").attr("to_thread")(edgar_module.attr("Company"), symbol);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        failed = error_map(nb::str("Failed to get company ") + nb::str(symbol) + nb::str(": ") +
                           nb::str(e.value()));
    }
    if (failed) co_return *failed;

    std::optional<nb::dict> answer;
    try {
        const nb::object facts = co_await to_thread(company.attr("get_facts"));
        if (facts.is_none()) co_return error_map(cat("No facts found for ", symbol));
        const nb::object statement = facts.attr("income_statement")("periods"_a = 16, "annual"_a = false);
        if (statement.is_none()) co_return error_map(cat("No income statement found for ", symbol));
        const nb::object df = statement.attr("to_dataframe")();
        if (df.is_none())
            co_return error_map(cat("Could not convert income statement to DataFrame for ", symbol));
        const nb::list all_period_cols = period_columns(df, kFactsMetadata);
        if (nb::len(all_period_cols) == 0) co_return error_map(cat("No period columns found for ", symbol));
        const nb::object display = extract_display_periods(self, all_period_cols, year, quarters, periods);
        // Filters see only the quarters fetched above, so a year older than those ends here even
        // if the company reported in it.
        if (nb::len(display) == 0) {
            co_return error_map(vk::pystr(
                vk::format("No data found for specified filters (year={}, quarters={})", year, quarters)));
        }
        // Order matters: the comparisons are written into the entries extract_metrics has built,
        // including the operating margin.
        nb::object metrics = extract_metrics(self, df, all_period_cols);
        metrics = calculate_comparisons(self, metrics, all_period_cols);
        nb::dict filter;
        filter["year"] = year;
        filter["quarters"] = quarters;
        filter["periods"] = periods;
        nb::dict result;
        result["symbol"] = symbol;
        result["filter"] = filter;
        // The metrics hold values for all fetched columns; this list tells the reader which of
        // them were asked for.
        result["periods"] = display;
        result["consolidated"] = metrics;
        answer = result;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        const nb::str message(e.value());
        vk::log::error("{}", nb::str("[sec] Error fetching multi-period data for ") + nb::str(symbol) +
                                 nb::str(": ") + message);
        answer = error_map(nb::str("Failed to fetch multi-period data: ") + message);
    }
    co_return *answer;
}

}  // namespace velkor::sec
