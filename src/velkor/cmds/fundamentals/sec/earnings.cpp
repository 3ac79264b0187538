// The routing of a `sec` request. One period is answered from one filing's XBRL data: with
// a year and quarters, the newest report of the form whose own quarter was asked for and whose
// statement has that quarter (or, for 4, that fiscal year) in that year; else the latest
// reports. A fourth quarter has no report of its own: it is the annual report's, with segments
// derived from the annual and quarterly reports.
//
// The latest third-quarter report is paired with the latest annual report, whichever of the two
// was filed first. On the fourth-quarter way the fiscal year is the annual report's own (its
// first fiscal-year column), so label, segments and figures are of one year; the asked year
// stands in only when that column cannot be read and the walk chose the report for that year.
// A walk without a year could choose nothing, so it is not made.
#include "../edgar.hpp"
#include "sec.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::sec {
namespace {

nb::object first_or_none(nb::handle filings) {
    const nb::list all(filings);
    return nb::len(all) > 0 ? nb::object(all[0]) : nb::object(nb::none());
}

struct Choice {
    nb::object filing = nb::none();
    nb::object annual = nb::none();  // the annual report answering a fourth quarter
    bool walked = false;             // the annual report was chosen for the asked year
};

// The newest report of the asked quarters whose statement holds that quarter of `year`.
Choice walk(nb::handle self, nb::handle company, nb::handle year, nb::handle quarters) {
    Choice choice;
    const bool is_q4 = vk::contains(quarters, nb::int_(4));
    const char* form = is_q4 ? "10-K" : "10-Q";
    const nb::str year_text(year);
    const nb::list candidates(company.attr("get_filings")("form"_a = form, "amendments"_a = !is_q4));
    for (nb::handle f : candidates) {
        const nb::object q = get_filing_period_quarter(self, f);
        if (q.is_none() || !vk::contains(quarters, q)) continue;
        const nb::object marker = nb::str("(Q") + nb::str(q) + nb::str(")");
        const nb::object table = statement_table(f);
        for (nb::handle column : table.attr("columns")) {
            const nb::str label(column);
            if (!contains_text(label, "20") || !vk::contains(label, year_text)) continue;
            if (vk::contains(label, marker) && !contains_text(label, "YTD")) {
                choice.filing = nb::borrow(f);
                break;
            }
            if (is_q4 && contains_text(label, "(FY)")) {
                choice.filing = nb::borrow(f);
                choice.annual = nb::borrow(f);
                choice.walked = true;
                break;
            }
        }
        if (!choice.filing.is_none()) break;
    }
    return choice;
}

// The latest quarterly report, with the latest annual report beside it when the quarterly one
// is of the third quarter; the latest annual report when there is no quarterly one.
Choice latest(nb::handle self, nb::handle company) {
    Choice choice;
    const nb::object quarterly = first_or_none(company.attr("get_filings")("form"_a = "10-Q"));
    const nb::object annual =
        first_or_none(company.attr("get_filings")("form"_a = "10-K", "amendments"_a = false));
    if (!quarterly.is_none()) {
        choice.filing = quarterly;
        if (!annual.is_none()) {
            const nb::object q = get_filing_period_quarter(self, quarterly);
            if (!q.is_none() && q.equal(nb::int_(3))) choice.annual = annual;
        }
    } else if (!annual.is_none()) {
        choice.filing = annual;
        choice.annual = annual;
    }
    return choice;
}

// The fiscal year of an annual report: the year of its first "(FY)" column.
nb::object fiscal_year(nb::handle annual) {
    try {
        const nb::object table = statement_table(annual);
        for (nb::handle column : table.attr("columns")) {
            const nb::str label(column);
            if (!contains_text(label, "(FY)")) continue;
            return vk::builtin("int")(label.attr("split")("-", 1)[0]);
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
    }
    return nb::none();
}

nb::list one_item(nb::handle value) {
    nb::list items;
    items.append(value);
    return items;
}

bool asks_fourth_quarter(nb::handle quarters) {
    return quarters.is_none() || nb::len(quarters) == 0 || vk::contains(quarters, nb::int_(4));
}

}  // namespace

vk::Coro earnings(nb::object self, nb::object symbol, nb::object year, nb::object quarters,
                  nb::object periods) {
    const nb::object edgar_module = edgar::load();
    if (!edgar::declare_identity(edgar_module)) co_return edgar::missing_identity_answer();
    symbol = symbol.attr("upper")();
    vk::log::info("{}", vk::format("[sec] Fetching earnings for {} year={} quarters={} periods={}", symbol,
                                   year, quarters, periods));
    if (!vk::truthy(is_single_period(self, periods))) {
        co_return co_await self.attr("_earnings_multi_period")(symbol, year, quarters, periods);
    }

    std::optional<nb::object> answer;
    try {
        edgar::ensure_reachable();
        const nb::object company =
            co_await vk::import("asyncio").attr("to_thread")(edgar_module.attr("Company"), symbol);
        Choice choice;
        if (!quarters.is_none() && nb::len(quarters) > 0 && !year.is_none()) {
            choice = walk(self, company, year, quarters);
        }
        if (choice.filing.is_none()) choice = latest(self, company);
        if (choice.filing.is_none()) co_return error_map(cat("No filings found for ", symbol));
        const nb::object xbrl = choice.filing.attr("xbrl")();
        if (xbrl.is_none()) co_return error_map(cat("No XBRL data for ", symbol));
        if (!choice.annual.is_none() && asks_fourth_quarter(quarters)) {
            nb::object fy_year = fiscal_year(choice.annual);
            if (fy_year.is_none() && choice.walked) fy_year = year;
            const nb::object q4_segments = self.attr("_calculate_q4_segments")(company, fy_year);
            if (nb::len(q4_segments) > 0) {
                const nb::object annual_xbrl = choice.annual.attr("xbrl")();
                const nb::object label = nb::str("Q4 ") + nb::str(fy_year);
                nb::object result = co_await self.attr("_earnings_single_period")(
                    symbol, choice.annual, annual_xbrl, "segments"_a = q4_segments,
                    "periods_override"_a = one_item(label));
                result["periods"] = one_item(label);
                co_return result;
            }
        }
        answer = co_await self.attr("_earnings_single_period")(symbol, choice.filing, xbrl);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        const nb::str message(e.value());
        vk::log::error("{}",
                       nb::str("[sec] Error in XBRL fetch for ") + nb::str(symbol) + nb::str(": ") + message);
        answer = error_map(nb::str("Failed to fetch XBRL data: ") + message);
    }
    co_return *answer;
}

}  // namespace velkor::sec
