// The `sec` command: headline income figures of a company from its SEC XBRL data. Parts:
// the command, its words and the routing of a request (sec.cpp, earnings.cpp), the metrics and
// their comparisons (metrics.cpp), one filing's result and derived fourth quarters (single.cpp),
// segment rows (segments.cpp) and runs of quarters from the company facts (multi.cpp).
//
// edgartools is loaded at each run, never with the module, and nothing is kept between runs.
// Only the company look-up (and the company-facts download) runs in a worker thread; the
// other EDGAR reads run on the loop thread, as the package's objects are not shared.
// Guards catch ordinary errors only (Exception): cancellation and exits pass through.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <velkor/cmds/kit/kit.hpp>

#include "../edgar.hpp"

namespace velkor::sec {
namespace nb = nanobind;

// The 16 descriptive columns of an XBRL statement table, in their listed order.
inline constexpr const auto& kMetadataColumns = velkor::edgar::kStatementMetadataColumns;

// True when the exception is an ordinary error, which the guards turn into answers.
inline bool ordinary(const nb::python_error& e) {
    return e.matches(PyExc_Exception);
}

// {"error": text}, the text kept as the str it is.
inline nb::dict error_map(nb::handle text) {
    return product::error_answer(text);
}

// `prefix` + str(value), as Python concatenates.
inline nb::object cat(const char* prefix, nb::handle value) {
    return nb::str(prefix) + nb::str(value);
}

bool is_text(nb::handle value);
bool contains_text(nb::handle text, const char* part);
// A decimal integer (optional sign, decimal digits) as a Python int, else nothing.
std::optional<nb::object> read_integer(nb::handle text);
// The table's columns that are not among `metadata`, in table order.
nb::list period_columns(nb::handle df, std::span<const std::string_view> metadata);
// The detailed income-statement table of a filing: xbrl(), statements, to_dataframe().
nb::object statement_table(nb::handle filing);

// Operations of IOpSec, by their Python names.
nb::object safe_parse(nb::handle self, nb::handle v);
nb::object calculate_yoy(nb::handle self, nb::handle curr, nb::handle prev);
nb::object extract_metrics(nb::handle self, nb::handle df, nb::handle period_cols);
nb::object calculate_comparisons(nb::handle self, nb::handle metrics, nb::handle period_cols);

nb::object filter_periods(nb::handle self, nb::handle period_cols, nb::handle year, nb::handle quarters);
nb::object extract_display_periods(nb::handle self, nb::handle all_period_cols, nb::handle year,
                                   nb::handle quarters, nb::handle periods);
nb::object is_single_period(nb::handle self, nb::handle periods);
vk::Coro earnings_multi_period(nb::object self, nb::object symbol, nb::object year, nb::object quarters,
                               nb::object periods);

vk::Coro earnings_single_period(nb::object self, nb::object symbol, nb::object filing, nb::object xbrl,
                                nb::object segments, nb::object periods_override);
nb::object calculate_q4_segments(nb::handle self, nb::handle company, nb::handle year);
nb::object get_filing_period_quarter(nb::handle self, nb::handle filing);

nb::object extract_segments(nb::handle self, nb::handle df, nb::handle period_cols, nb::handle seg_col);
nb::object get_xbrl_segments_for_filing(nb::handle self, nb::handle company, nb::handle form, nb::handle year,
                                        nb::handle quarter);

vk::Coro earnings(nb::object self, nb::object symbol, nb::object year, nb::object quarters,
                  nb::object periods);

}  // namespace velkor::sec
