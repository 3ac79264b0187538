// The `investors` command: an institutional manager's latest 13F-HR holdings from SEC EDGAR
// through edgartools: the whole portfolio, its first N rows, or the changes against the
// previous quarter grouped by direction.
//
// edgartools is loaded when a run starts. Every EDGAR request is a blocking call made inside
// the coroutine; nothing is kept between runs. A CIK reaches edgartools as an integer, a
// ticker as a value, never as part of an address.
#include <optional>
#include <string>
#include <utility>

#include <velkor/cmds/kit/kit.hpp>

#include "filings_glue.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleHelp = R"(Command: investors

Category: Fundamentals

Usage:
    investors <cik_or_ticker>
    investors <cik_or_ticker> top <N>
    investors <cik_or_ticker> changes

Examples:
    investors BRK-B              # Berkshire's 13F portfolio
    investors 0001067983         # Same, by CIK
    investors BRK-B top 20       # Top 20 holdings
    investors BRK-B changes      # QoQ holdings comparison
)";

constexpr const char* kClassHelp = R"(SEC 13F institutional investor portfolio.

    Retrieves the latest 13F-HR filing for an institutional investment
    manager, showing their equity holdings, position values, and
    quarter-over-quarter changes.

    Usage:
        investors <cik_or_ticker>          # Portfolio snapshot
        investors <cik_or_ticker> top N    # Top N positions
        investors <cik_or_ticker> changes  # QoQ comparison

    Parameters:
        cik_or_ticker - SEC CIK number or stock ticker (e.g., 1067983, BRK-B)
        action        - 'top' or 'changes' (optional)
        limit         - Number of positions for 'top' (optional, default 20)

    Returns:
        Portfolio:   manager, cik, report_period, total_holdings,
                     total_value, holdings[]{issuer, ticker, value, shares, pct}
        Changes:     manager, cik, report_period, increased/reduced/unchanged

    Data source: SEC EDGAR 13F-HR filings via edgartools (no IBKR gateway needed).

    Examples:
        investors BRK-B              # Portfolio snapshot
        investors 0001067983         # Same, by CIK
        investors BRK-B top 20       # Top 20 holdings
        investors BRK-B changes      # QoQ comparison
    )";

// The number of rows for `top` when the typed limit is not a plain number.
constexpr long kDefaultLimit = 20;

// The two errors int() raises for a cell that is no number: ValueError for text such as "n/a" and
// for NaN, TypeError for an unsuitable type. Only safe_int uses this; safe_float absorbs more.
bool is_absorbed(const nb::python_error& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError);
}

// ---- cell conversions ------------------------------------------------------------------

nb::str safe_str(nb::handle val) {
    // Only None becomes empty text here. A NaN cell is not None and goes on to text_of.
    if (val.is_none()) return nb::str("");
    return product::text_of(val);
}

// An infinity is not absorbed: int() raises OverflowError for it, which the caller reports.
nb::object safe_int(nb::handle val) {
    if (val.is_none()) return nb::int_(0);
    try {
        // int() cuts towards zero, so 12.9 gives 12 and -12.9 gives -12. The text "12.9" raises
        // ValueError and ends as 0.
        return vk::builtin("int")(val);
    } catch (nb::python_error& e) {
        if (!is_absorbed(e)) throw;
        return nb::int_(0);
    }
}

// Wider than safe_int: every ordinary exception gives 0.0. NaN and infinities raise nothing in
// float(), so they pass through unchanged.
nb::object safe_float(nb::handle val) {
    if (val.is_none()) return nb::float_(0.0);
    try {
        return vk::builtin("float")(val);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::float_(0.0);
    }
}

// ASCII digits only, as every typed count reads; anything else, signs, blanks and digits of other
// scripts included, means 20.
nb::object parse_limit(nb::handle val) {
    vk::expect(val, vk::builtin_type<nb::str>(), "_parse_limit", "val");
    if (vk::all_digits(vk::str(val))) return vk::builtin("int")(val);  // of any size, as the command reads it
    return nb::int_(kDefaultLimit);
}

// Set: not None, not zero, not empty; NaN counts as set.
bool is_set(nb::handle value) {
    if (value.is_none()) return false;
    if (nb::isinstance<nb::float_>(value)) {
        const double number = vk::as_double(value);
        return number != 0.0;  // NaN != 0
    }
    try {
        return vk::truthy(value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Some values refuse a truth test, as a pandas frame or a numpy array of several elements
        // does. Such a value is there, so it counts as set.
        return true;
    }
}

// Python's own round, so the result follows the exact binary value: 2.675 gives 2.67. An integer 0
// stays an integer.
nb::object round2(nb::handle value) {
    return vk::builtin("round")(value, 2);
}

// value / total * 100 as a float: edgartools reports the total as a Decimal, and a Decimal
// percentage would neither round on the float's exact value nor read as a plain number.
nb::object percent_of(nb::handle value, nb::handle total) {
    // A value of 250 out of a total of 1000 gives 25.0. The total must not be zero, or the
    // division raises; format_portfolio calls this only when the total is set.
    return vk::builtin("float")(value / total * nb::int_(100));
}

// A column the row lacks comes back as None, which the _safe_ converters turn into "", 0 or 0.0. A
// missing column therefore costs one field and not the whole answer.
nb::object cell(nb::handle row, const char* column) {
    return row.attr("get")(column);
}

// The name found while resolving a ticker wins. A typed CIK brings no name, so the filing's own is
// used then, and "" when that is unset too.
nb::object manager_of(nb::handle company_name, nb::handle thirteenf) {
    if (is_set(company_name)) return nb::borrow(company_name);
    const nb::object reported = thirteenf.attr("management_company_name");
    if (is_set(reported)) return reported;
    return nb::str("");
}

// None has to be allowed: resolve_cik gives no name for an input made of digits.
void expect_name(nb::handle company_name, const char* function) {
    vk::expect(company_name, vk::builtin_type<nb::str>(), function, "company_name", vk::allow_none);
}

// "manager", "cik", "report_period": the head of both results.
nb::dict result_head(nb::handle company, nb::handle company_name, nb::handle thirteenf) {
    // Filled before the callers add their own keys, so these three come first in the answer. The
    // CIK is the company object's, not the text that was typed.
    nb::dict result;
    result["manager"] = manager_of(company_name, thirteenf);
    result["cik"] = product::text_of(company.attr("cik"));
    const nb::object period = thirteenf.attr("report_period");
    result["report_period"] = is_set(period) ? product::text_of(period) : nb::str("");
    return result;
}

// ---- formatters ------------------------------------------------------------------------

nb::dict format_portfolio(nb::handle self, nb::handle company, nb::handle company_name, nb::handle thirteenf,
                          nb::handle limit) {
    expect_name(company_name, "_format_portfolio");
    const long long row_limit = nb::cast<long long>(vk::expect_integer(limit, "_format_portfolio", "limit"));
    const nb::object holdings = thirteenf.attr("holdings");
    if (vk::truthy(holdings.attr("empty"))) return product::error_answer("No holdings data in 13F filing");
    const nb::object reported_total = thirteenf.attr("total_value");
    // Decides whether percentages can be computed at all. With no total, or a zero one, the answer
    // shows 0 as the total and 0 for each percentage, and nothing is divided.
    const bool has_total = is_set(reported_total);
    const nb::object total = has_total ? reported_total : nb::int_(0);
    const long long rows = static_cast<long long>(nb::len(holdings));
    // A limit of 0 or below means no limit, and so does one that reaches the row count: of 50
    // rows, 20 keeps the first 20 and 80 keeps all 50. Nothing here sorts, so "top" means the
    // first rows in the order edgartools delivers.
    const nb::object kept =
        row_limit > 0 && row_limit < rows ? holdings.attr("head")(row_limit) : nb::object(holdings);

    nb::list records;
    // iterrows yields pairs of index and row; item 1 is the row.
    for (nb::handle pair : kept.attr("iterrows")()) {
        const nb::object row = pair[nb::int_(1)];
        // The converters are looked up on self, so a replacement made on the Python side takes
        // effect here too.
        const nb::object value = self.attr("_safe_int")(cell(row, "Value"));
        const nb::object shares = self.attr("_safe_float")(cell(row, "SharesPrnAmount"));
        nb::object pct = nb::int_(0);
        // The share is of the filing's reported total, not of the rows kept, so the percentages of
        // a `top` answer need not add up to 100.
        if (has_total) pct = percent_of(value, total);
        records.append(product::answer({{"issuer", self.attr("_safe_str")(cell(row, "Issuer"))},
                                        {"ticker", self.attr("_safe_str")(cell(row, "Ticker"))},
                                        {"cusip", self.attr("_safe_str")(cell(row, "Cusip"))},
                                        {"value", value},
                                        {"shares", shares},
                                        {"pct_portfolio", round2(pct)},
                                        {"put_call", self.attr("_safe_str")(cell(row, "PutCall"))}}));
    }
    nb::dict result = result_head(company, company_name, thirteenf);
    // This is the filing's own figure, whereas "count" below is the number of records returned.
    // After `top 20` on a longer portfolio the two differ.
    const nb::object count = thirteenf.attr("total_holdings");
    result["total_holdings"] = is_set(count) ? count : nb::int_(0);
    result["total_value"] = total;
    result["count"] = nb::len(records);
    result["holdings"] = records;
    return result;
}

// Compares exact upper-case text; format_changes converts the status to upper case before it calls
// this.
const char* group_of(const std::string& status) {
    if (status == "INCREASED") return "increased";
    if (status == "DECREASED") return "reduced";
    return "unchanged";
}

// One comparison row as a flat record. Values are read as integers and share counts as floats. The
// changes and their percentages are edgartools' own columns: they are converted, and the
// percentages rounded, but nothing is recomputed from the current and previous figures.
nb::dict change_record(nb::handle self, nb::handle row) {
    const auto text = [&](const char* column) { return self.attr("_safe_str")(cell(row, column)); };
    const auto integer = [&](const char* column) { return self.attr("_safe_int")(cell(row, column)); };
    const auto number = [&](const char* column) { return self.attr("_safe_float")(cell(row, column)); };
    return product::answer({{"issuer", text("Issuer")},
                            {"ticker", text("Ticker")},
                            {"cusip", text("Cusip")},
                            {"value", integer("Value")},
                            {"shares", number("Shares")},
                            {"prev_value", integer("PrevValue")},
                            {"prev_shares", number("PrevShares")},
                            {"share_change", number("ShareChange")},
                            {"share_change_pct", round2(number("ShareChangePct"))},
                            {"value_change", integer("ValueChange")},
                            {"value_change_pct", round2(number("ValueChangePct"))}});
}

nb::dict format_changes(nb::handle self, nb::handle company, nb::handle company_name, nb::handle thirteenf) {
    expect_name(company_name, "_format_changes");
    const nb::object comparison = thirteenf.attr("compare_holdings")();
    // Without a comparison object there is nothing to group, so the caller gets an error answer
    // and not an empty set of groups.
    if (comparison.is_none())
        return product::error_answer("Previous quarter holdings unavailable for comparison");
    const nb::object data = comparison.attr("data");
    if (vk::truthy(data.attr("empty"))) return product::error_answer("No comparison data available");

    nb::dict groups;
    for (nb::handle pair : data.attr("iterrows")()) {
        const nb::object row = pair[nb::int_(1)];
        // A row without a Status column reads as empty text, so the upper-casing still works.
        const std::string status = vk::str(product::text_of(row.attr("get")("Status", "")).attr("upper")());
        const nb::str group(group_of(status));
        // A group is created by its first row. A direction with no rows therefore has no key in
        // the answer, and a reader must not expect all three to be present.
        if (!vk::contains(groups, group)) groups[group] = nb::list();
        // The borrowed list is the one held in the map, so appending changes it in place and
        // nothing has to be stored back.
        nb::borrow<nb::list>(groups[group]).append(change_record(self, row));
    }

    nb::dict result = result_head(company, company_name, thirteenf);
    // Each plain list is wrapped with its length here, once all rows are in: three increased rows
    // give "increased" a count of 3 and three items.
    for (auto [group, items] : groups) {
        result[group] = product::answer({{"count", nb::len(items)}, {"items", nb::borrow(items)}});
    }
    const nb::object previous = thirteenf.attr("previous_holding_report");
    // With no previous report the key is left out altogether; a report that has no period
    // attribute gives an empty text instead.
    if (is_set(previous)) {
        const nb::object period = nb::getattr(previous, "period", nb::none());
        result["previous_period"] = nb::hasattr(previous, "period") ? product::text_of(period) : nb::str("");
    }
    return result;
}

// ---- resolution and run ----------------------------------------------------------------

nb::tuple resolve_cik(nb::handle, nb::handle raw) {
    vk::expect(raw, vk::builtin_type<nb::str>(), "_resolve_cik", "raw");
    const nb::object edgar = velkor::edgar::load();
    const nb::str text = nb::borrow<nb::str>(raw.attr("strip")().attr("upper")());
    const std::string value = vk::str(text);
    if (value.empty()) return nb::make_tuple(nb::none(), nb::none());
    if (vk::all_digits(value)) {
        const std::size_t first = value.find_first_not_of('0');
        // Drops the leading zeros: "0001067983" becomes "1067983". Text of zeros alone has no
        // other digit to start from, and substr would throw at npos, so it is kept as typed.
        return nb::make_tuple(first == std::string::npos ? nb::object(text) : vk::pystr(value.substr(first)),
                              nb::none());
    }
    try {
        velkor::edgar::ensure_reachable();
        const nb::object company = edgar.attr("Company")(text);
        const nb::str cik = product::text_of(company.attr("cik"));
        const nb::object name = nb::getattr(company, "name", nb::none());
        // An unset name becomes "", which manager_of treats as missing, so the filing's name is
        // used.
        return nb::make_tuple(cik, is_set(name) ? name : nb::str(""));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::make_tuple(nb::none(), nb::none());
    }
}

// None and empty fields give "", and so does a field of blanks, since strip leaves nothing. The
// callers then need only one test for emptiness.
nb::str trimmed(nb::handle field) {
    if (field.is_none() || !vk::truthy(field)) return nb::str("");
    return nb::borrow<nb::str>(field.attr("strip")());
}

vk::Coro run(nb::object self) {
    const nb::object edgar = velkor::edgar::load();
    const nb::object thirteen_f_type = edgar.attr("ThirteenF");
    // Comes before the first company look-up. When a map is returned, it is the whole answer and
    // the run ends here.
    if (std::optional<nb::dict> refused = velkor::filings::declare_identity(edgar)) co_return *refused;

    const nb::str raw = trimmed(self.attr("symbol_or_cik"));
    if (nb::len(raw) == 0)
        co_return product::error_answer("CIK or ticker is required. Usage: investors <cik_or_ticker>");
    // Called through self, like the formatters below, so that the methods registered on the
    // command are the ones that run.
    const nb::object resolved = self.attr("_resolve_cik")(raw);
    const nb::object cik = resolved[0], company_name = resolved[1];
    if (cik.is_none() || !vk::truthy(cik))
        co_return product::error_answer("Could not resolve CIK from: {}", raw);

    nb::object company;
    try {
        velkor::edgar::ensure_reachable();
        // The company is opened by integer CIK on both paths. A ticker was already looked up in
        // resolve_cik, but only its CIK and name were carried over, not the object.
        company = edgar.attr("Company")(vk::builtin("int")(cik));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        co_return product::error_answer("Failed to get company for CIK {}: {}", cik, e.value());
    }

    nb::object thirteenf;
    try {
        // Only the first filing in the list is used, so the full filing history is not requested.
        const nb::object filings =
            company.attr("get_filings")("form"_a = "13F-HR", "trigger_full_load"_a = false);
        // Tested before index 0 is read, so a manager without such filings gets its own message
        // and not the general loading error.
        if (vk::truthy(filings.attr("empty")))
            co_return product::error_answer("No 13F filings found for CIK {}", cik);
        thirteenf = thirteen_f_type(filings[nb::int_(0)]);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::error("[investors] Failed to load 13F for CIK {}: {}", cik, e.value());
        co_return product::error_answer("Failed to load 13F data: {}", e.value());
    }

    // Trimmed and lower-cased, so " Changes" works as well. Text other than "changes" or "top",
    // the empty default included, gives the whole portfolio.
    const std::string act = vk::str(trimmed(self.attr("action")).attr("lower")());
    // The formatters are called as Python methods, so an error raised inside them arrives here as
    // a python_error and becomes an error answer. One example is the OverflowError safe_int lets
    // through for an infinite cell.
    try {
        if (act == "changes")
            co_return nb::object(self.attr("_format_changes")(company, company_name, thirteenf));
        if (act == "top") {
            // The limit is read for this action only; with another action a typed number has no
            // effect.
            const nb::object top_n = self.attr("_parse_limit")(self.attr("limit_val"));
            co_return nb::object(self.attr("_format_portfolio")(company, company_name, thirteenf, top_n));
        }
        // Passes no limit, so the default of 0 given at registration applies and every row is
        // kept.
        co_return nb::object(self.attr("_format_portfolio")(company, company_name, thirteenf));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::error("[investors] Error formatting data: {}", e.value());
        co_return product::error_answer(velkor::filings::failure_text(e));
    }
}

}  // namespace

VK_MODULE(investors, m) {
    m.doc() = kModuleHelp;
    // The method names must match the ones run and the formatters look up on self. The arguments
    // accept None so that the functions' own checks decide what to do with it, and the default
    // limit of 0 is what makes a plain run return the whole portfolio.
    cmd::Command(m, "IOpInvestors", {"investors"})
        .doc(kClassHelp)
        .arg("symbol_or_cik", {.desc = "CIK number or ticker (e.g., 1067983 or BRK-B)",
                               .shown_as = "cik_or_ticker",
                               .fallback = nb::str("")})
        .arg("action", {.desc = "'changes' for QoQ or 'top' for top N", .fallback = nb::str("")})
        .arg("limit_val",
             {.desc = "Number of positions (for 'top' action)", .shown_as = "N", .fallback = nb::str("")})
        .method("_resolve_cik", &resolve_cik, "raw"_a.none())
        .method("_format_portfolio", &format_portfolio, "company"_a.none(), "company_name"_a.none(),
                "thirteenf"_a.none(), "limit"_a.none() = 0)
        .method("_format_changes", &format_changes, "company"_a.none(), "company_name"_a.none(),
                "thirteenf"_a.none())
        .staticmethod("_parse_limit", &parse_limit, "val"_a.none())
        .staticmethod("_safe_str", &safe_str, "val"_a.none())
        .staticmethod("_safe_int", &safe_int, "val"_a.none())
        .staticmethod("_safe_float", &safe_float, "val"_a.none())
        .run(&run);
}
