// The `filings` command: a company's recent SEC filings (at most 30, of every form or of one),
// or one filing found by its accession number, with its exhibits. edgartools is loaded at each
// run and called on the loop thread; nothing is kept between runs. Detail mode without an
// accession number answers "Filing not found: " at once: no query describes a filing nobody
// named.
#include <optional>

#include "edgar.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Answered when the symbol is empty once upper-cased and stripped, so a symbol of blanks gets this
// text too.
constexpr const char* kUsageError = "Symbol is required. Usage: filings <symbol> [type]";
// Applied to the table the query returns, so "count" in the answer is the number of entries
// listed, not the number of filings found: 45 matches give 30.
constexpr int kMaxFilings = 30;

constexpr const char* kModuleHelp = R"(Command: filings

Category: Fundamentals

Usage:
    filings <symbol> [type]
    filings <symbol> detail <accession_number>

Examples:
    filings AAPL                                # List all recent SEC filings
    filings AAPL 10-K                           # List 10-K filings (annual reports)
    filings AAPL 10-Q                           # List 10-Q filings (quarterly reports)
    filings AAPL 8-K                            # List 8-K filings (current reports)
    filings MSFT 10-K                           # Filter by form type
    filings AAPL detail 0000320193-24-000123    # Filing detail
)";

constexpr const char* kHelp = R"(SEC EDGAR filing listing.

    Lists the SEC EDGAR filings (10-K, 10-Q, 8-K, etc.) of any publicly traded US company,
    straight from SEC EDGAR through edgartools. Two modes: list mode (the default, with an
    optional form type filter) and detail mode (one filing by its accession number).
    No broker gateway is needed. SEC asks for a contact: the e-mail address in
    VELKOR_EDGAR_EMAIL is declared.

    Usage:
        filings <symbol> [type_arg]
        filings <symbol> detail <accession_number>

    Parameters:
        symbol:           Stock symbol
        type_arg:         Filing type: 10-K, 10-Q, 8-K, or 'detail' (optional)
        accession_number: SEC EDGAR accession number (for detail mode)

    Returns:
        List mode: symbol, count, filings[form, filing_date, period_of_report,
            accession_number, is_xbrl, is_inline_xbrl, size, primary_document]
        Detail mode: symbol, company, form, filing_date, exhibits[number, description]

    Examples:
        filings AAPL
        filings AAPL 10-K
        filings AAPL 10-Q
        filings AAPL 8-K
        filings AAPL detail 0000320193-24-000123
)";

// True for failures a command turns into an error answer. asyncio's CancelledError,
// KeyboardInterrupt and SystemExit derive from BaseException alone, so they give false and the
// handlers in `run` rethrow them.
bool ordinary(const nb::python_error& e) {
    return e.matches(PyExc_Exception);
}

nb::object stripped(nb::handle field) {
    return nb::len(field) == 0 ? nb::object(nb::str("")) : nb::object(field.attr("strip")());
}

// An attribute, or `fallback` when the object has none (any other failure passes).
nb::object attribute_or(nb::handle obj, const char* name, nb::handle fallback) {
    return vk::builtin("getattr")(obj, name, fallback);
}

// Ticker shown in the answers: the first one the company lists, or `otherwise` when the list is
// empty or None. List mode passes the symbol the user typed, detail mode an empty text.
nb::object first_ticker(nb::handle company, nb::handle otherwise) {
    const nb::object tickers = company.attr("tickers");
    return vk::truthy(tickers) ? nb::object(tickers[0]) : nb::borrow(otherwise);
}

// Text form of a table cell: None becomes "", a str is handed back as the same object, anything
// else goes through str(), so a date of 1 November 2024 becomes "2024-11-01".
nb::object safe_str(nb::handle val) {
    if (val.is_none()) return nb::str("");
    if (nb::isinstance<nb::str>(val)) return nb::borrow(val);
    return nb::str(val);
}

// A date-like attribute as text: "" when absent or empty.
nb::object text_attribute(nb::handle obj, const char* name) {
    const nb::object value = attribute_or(obj, name, nb::none());
    return value.is_none() ? nb::object(nb::str("")) : nb::object(nb::str(value));
}

// List mode, reached from `run` as the bound method `_list_filings`. Each row becomes a map of
// plain values; failures are not caught here but in `run`, which turns them into the error answer.
nb::dict list_filings(nb::handle, nb::handle company, nb::handle symbol, nb::handle form_filter) {
    const nb::object pandas = nb::module_::import_("pandas");
    const nb::object notna = pandas.attr("notna");
    nb::dict query;
    // Asks edgartools not to load the company's whole filing history for a listing that shows 30
    // entries at most.
    query["trigger_full_load"] = nb::bool_(false);
    // The key is left out when there is no filter, so the query covers every form instead of
    // asking for one named "".
    if (nb::len(form_filter) > 0) query["form"] = form_filter;
    const nb::object table = company.attr("get_filings")(**query).attr("to_pandas")();
    nb::list entries;
    // A company without matching filings is no error: the loop is skipped and the answer has count
    // 0 and an empty list.
    if (!vk::truthy(table.attr("empty"))) {
        for (nb::handle pair : table.attr("head")(kMaxFilings).attr("iterrows")()) {
            // iterrows yields (index, row) pairs; the index is not used.
            const nb::object row = pair[1];
            // Series.get gives None for a column the table lacks, so an absent column ends as ""
            // through `safe_str` and as false through `flag`.
            const auto get = [&](const char* column) { return row.attr("get")(column); };
            const auto flag = [&](const char* column) {
                // The missing-value test must come first: NaN is truthy in Python, so without it a
                // missing flag would read as true, and pandas.NA raises when asked for its truth.
                const nb::object value = get(column);
                return nb::bool_(vk::truthy(notna(value)) && vk::truthy(value));
            };
            nb::dict entry;
            entry["form"] = safe_str(get("form"));
            entry["filing_date"] = safe_str(get("filing_date"));
            entry["period_of_report"] = safe_str(get("reportDate"));
            entry["accession_number"] = safe_str(get("accession_number"));
            entry["is_xbrl"] = flag("isXBRL");
            entry["is_inline_xbrl"] = flag("isInlineXBRL");
            // int() raises on NaN, so a missing size is caught by notna and listed as 0.
            entry["size"] = vk::truthy(notna(get("size")))
                                ? nb::object(vk::builtin("int")(row.attr("get")("size", 0)))
                                : nb::object(nb::int_(0));
            entry["primary_document"] = safe_str(get("primaryDocument"));
            entries.append(entry);
        }
    }
    nb::dict answer;
    answer["symbol"] = first_ticker(company, symbol);
    answer["count"] = nb::int_(nb::len(entries));
    answer["filings"] = entries;
    return answer;
}

nb::dict not_found(nb::handle accession_number) {
    return product::error_answer(nb::str("Filing not found: ") + nb::str(accession_number));
}

// Detail mode, reached from `run` as `_get_detail`. An empty accession number and a query without
// a match give the same "Filing not found: " answer; fields the filing object lacks fall back to
// empty text or false instead of failing the command.
nb::dict get_detail(nb::handle, nb::handle company, nb::handle accession_number) {
    if (nb::len(accession_number) == 0) return not_found(accession_number);
    const nb::object filings =
        company.attr("get_filings")("accession_number"_a = accession_number, "trigger_full_load"_a = false);
    if (vk::truthy(filings.attr("empty"))) return not_found(accession_number);
    // Takes the first filing of the result; the emptiness test above ensures that there is one, as
    // next() would otherwise raise StopIteration.
    const nb::object filing = vk::builtin("next")(vk::builtin("iter")(filings));
    const nb::str empty("");
    nb::dict answer;
    answer["symbol"] = first_ticker(company, empty);
    answer["company"] = attribute_or(company, "name", empty);
    answer["cik"] = attribute_or(company, "cik", empty);
    answer["form"] = attribute_or(filing, "form", empty);
    answer["filing_date"] = text_attribute(filing, "filing_date");
    answer["period_of_report"] = text_attribute(filing, "period_of_report");
    answer["accession_number"] = attribute_or(filing, "accession_number", empty);
    answer["is_xbrl"] = attribute_or(filing, "is_xbrl", nb::bool_(false));
    answer["url"] = attribute_or(filing, "url", empty);
    nb::list exhibits;
    // An absent, None or empty exhibits attribute leaves "exhibits" as an empty list, so the key
    // is present in each detail answer.
    const nb::object found = attribute_or(filing, "exhibits", nb::none());
    if (!found.is_none() && vk::truthy(found)) {
        for (nb::handle exhibit : found) {
            nb::dict entry;
            entry["number"] = attribute_or(exhibit, "number", empty);
            entry["description"] = attribute_or(exhibit, "description", empty);
            exhibits.append(entry);
        }
    }
    answer["exhibits"] = exhibits;
    return answer;
}

// Answers in stages: identity, symbol, mode, company look-up, then the listing or the detail.
// `self` is taken by value so that the coroutine frame holds its own reference to the command
// object.
vk::Coro run(nb::object self) {
    const nb::object edgar_module = velkor::edgar::load();
    // Comes before the symbol check, so with the setting missing even a blank symbol gets the
    // identity answer.
    if (!velkor::edgar::declare_identity(edgar_module)) co_return velkor::edgar::missing_identity_answer();
    const nb::object field = self.attr("symbol");
    // " aapl " becomes "AAPL". The length is tested first, so an empty field skips the Python
    // calls.
    const nb::object symbol =
        nb::len(field) == 0 ? nb::object(nb::str("")) : field.attr("upper")().attr("strip")();
    if (nb::len(symbol) == 0) co_return product::error_answer(kUsageError);
    const nb::object type_val = stripped(self.attr("type_arg"));
    const nb::object accession_val = stripped(self.attr("accession"));
    // The mode word is matched in any letter case: "Detail" selects detail mode and leaves the
    // form filter empty, while "10-k" selects list mode with the filter "10-K". An accession
    // number given in list mode is not used.
    const bool is_detail = type_val.attr("lower")().equal(nb::str("detail"));
    const nb::object form_filter = (nb::len(type_val) > 0 && !is_detail)
                                       ? nb::object(type_val.attr("upper")())
                                       : nb::object(nb::str(""));

    nb::object company;
    // Stays empty while the look-up succeeds. A value here after the first try block means there
    // is no usable `company`, so the command must return before the second block.
    std::optional<nb::object> answer;
    try {
        // Inside the try block on purpose: the failure it raises for an unreachable service is
        // then answered as "Failed to get company AAPL: " and its text, like any other look-up
        // failure.
        velkor::edgar::ensure_reachable();
        company = edgar_module.attr("Company")(symbol);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        vk::log::error("[filings] Failed to get company {}: {}", symbol, e.value());
        answer = product::error_answer(nb::str("Failed to get company ") + nb::str(symbol) + nb::str(": ") +
                                       nb::str(e.value()));
    }
    if (answer) co_return *answer;
    try {
        // Both modes are called by name on the command object, so the names must match those
        // registered in the module body, and a replacement set on the object or its class takes
        // effect.
        answer = is_detail ? self.attr("_get_detail")(company, accession_val)
                           : self.attr("_list_filings")(company, symbol, form_filter);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        vk::log::error("[filings] Error for {}: {}", symbol, e.value());
        // Failures of this stage are answered with their bare text, without the prefix the company
        // look-up adds.
        answer = product::error_answer(nb::str(e.value()));
    }
    co_return *answer;
}

}  // namespace

VK_MODULE(filing, m) {
    m.doc() = kModuleHelp;
    // `run` reads the fields by the first name given here ("type_arg", "accession"), not by
    // `shown_as`. The empty fallbacks let it measure and strip arguments the user left out. None
    // is let through to `_safe_str`, which handles it itself.
    cmd::Command(m, "IOpSecFiling", {"filings"})
        .doc(kHelp)
        .arg("symbol", {.desc = "Stock symbol", .fallback = nb::str("")})
        .arg("type_arg",
             {.desc = "Filing type: 10-K/10-Q/8-K or 'detail'", .shown_as = "type", .fallback = nb::str("")})
        .arg("accession", {.desc = "Accession number (for detail mode)",
                           .shown_as = "accession_number",
                           .fallback = nb::str("")})
        .method("_list_filings", &list_filings, "company"_a.none(), "symbol"_a.none(), "form_filter"_a.none(),
                "List recent SEC filings for a company.")
        .method("_get_detail", &get_detail, "company"_a.none(), "accession_number"_a.none(),
                "Get detailed metadata for a specific filing.")
        .staticmethod("_safe_str", &safe_str, "val"_a.none())
        .run(&run);
}
