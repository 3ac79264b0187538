// The `fundamental` command (also `fund`): one of the broker's fundamental data reports for a
// stock, through the host's gateway, handed back as the broker sent it (an XML document that
// nothing here parses). The report type is checked before anything is asked of the broker; the
// contract look-up and qualification are the host's, and their errors reach the caller. A
// failing report request answers an error map; cancellation passes through.
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

// The module's VALID_REPORT_TYPES, the Literal annotation and the argument description are all
// built from this table, in this order. The help text below spells the names out separately, so a
// type added here has to be added there as well.
constexpr const char* kReportTypes[] = {
    "ReportsFinSummary", "ReportsOwnership", "ReportSnapshot", "ReportsFinStatements", "RESC",
    "CalendarReport"};
// Must be one of kReportTypes: a run with no report type typed goes through the same membership
// check as a typed one.
constexpr const char* kDefaultReport = "ReportSnapshot";

constexpr const char* kHelp = R"(Fetch fundamental data for a stock from IBKR.

    Usage:
        fundamental <symbol> [report_type]

    Parameters:
        symbol: Stock symbol (e.g., AAPL, MSFT, NVDA)
        report_type: One of the six report types below (default: ReportSnapshot)

    Report types:
        ReportsFinSummary    - Financial summary
        ReportsOwnership     - Company's ownership structure
        ReportSnapshot       - Company's financial overview (default)
        ReportsFinStatements - Financial statements
        RESC                 - Analyst estimates
        CalendarReport       - Company's calendar

    Returns:
        symbol       The symbol requested
        report_type  The report type fetched
        data         Raw XML report
        count        Number of contracts processed (1)

    Data source: IBKR fundamental data (requires a connected gateway).

    Examples:
        fundamental AAPL
        fundamental AAPL ReportsFinSummary
        fundamental MSFT RESC
)";

nb::list report_types() {
    nb::list types;
    for (const char* type : kReportTypes) types.append(nb::str(type));
    return types;
}

// Used for the failures that come before the report request and need nothing but their text; the
// others build their own map. Each of them carries a count of 0.
nb::dict failure(nb::handle text) {
    return product::answer({product::error_entry(text), {"count", 0}});
}

vk::Coro run(nb::object self) {
    const nb::object symbol = self.attr("symbol");
    const nb::object report_type = self.attr("report_type");
    if (!vk::truthy(symbol)) {
        vk::log::error("No symbol provided");
        co_return failure(nb::str("No symbol provided"));
    }
    // Read from the module on each run and not from the C++ table, so the attribute set at load is
    // what decides which types are accepted.
    const nb::object valid = vk::module_global("VALID_REPORT_TYPES");
    if (!vk::contains(valid, report_type)) {
        vk::log::error("Invalid report type: {}. Valid types: {}", report_type, valid);
        co_return product::answer({product::error_entry("Invalid report type: {}", report_type),
                                   {"valid_types", valid},
                                   {"count", 0}});
    }

    const nb::object contract = cmd::helpers::contract_for_name(symbol);
    const nb::object contracts = co_await self.attr("state").attr("qualify")(contract);
    // An empty result and an empty first entry both mean that nothing was qualified. The first
    // test also keeps contracts[0] from being read on an empty list, which would raise instead of
    // answering.
    if (!vk::truthy(contracts) || !vk::truthy(contracts[0])) {
        vk::log::error("Could not qualify contract for symbol: {}", symbol);
        co_return failure(vk::pystr(vk::format("Could not qualify contract for {}", symbol)));
    }
    const nb::object qualified = contracts[0];
    // An entry can come back and still have no id (0 or None); it is refused here, before the
    // broker is asked.
    if (!vk::truthy(qualified.attr("conId"))) {
        vk::log::error("Contract has no conId: {}", qualified);
        co_return failure(nb::str("Contract has no conId"));
    }

    vk::log::info("[{}] Requesting fundamental data: {}", symbol, report_type);
    // Holds its own reference to the exception, so the object outlives the handler and the logging
    // and the answer can follow outside it.
    nb::object caught;
    try {
        const nb::object data =
            co_await self.attr("ib").attr("reqFundamentalDataAsync")(qualified, report_type);
        // None has no length, so missing data is logged as 0 and nb::len is not called on it.
        vk::log::info("[{}] Received {} bytes of fundamental data", symbol,
                      vk::truthy(data) ? nb::len(data) : size_t{0});
        co_return product::answer(
            {{"symbol", symbol}, {"report_type", report_type}, {"data", data}, {"count", 1}});
    } catch (nb::python_error& e) {
        // Only errors: a cancellation (a BaseException) goes on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        caught = nb::borrow(e.value());
    }
    // Only a caught error leads here: the try block either returns its answer or throws.
    vk::log::error("Error fetching fundamental data: {}", caught);
    co_return product::answer({product::error_entry(vk::builtin("str")(caught)),
                               {"symbol", symbol},
                               {"report_type", report_type},
                               {"count", 0}});
}

}  // namespace

VK_MODULE(fundamental, m) {
    const nb::list valid = report_types();
    m.attr("VALID_REPORT_TYPES") = valid;
    // Subscripting with a tuple gives Literal one choice per name. The list itself would count as
    // a single argument.
    const nb::object literal = vk::import("typing").attr("Literal")[nb::tuple(valid)];
    m.attr("FUNDAMENTAL_REPORT_TYPES") = literal;

    // A named local, because the argument takes only a pointer to its characters; the string has
    // to live until the command is registered.
    const std::string desc = vk::format("Report type ({})", nb::str("/").attr("join")(valid));
    cmd::Command(m, "IOpFundamental", {"fundamental", "fund"})
        .doc(kHelp)
        .gateway()
        .arg("symbol",
             {.desc = "Stock symbol to fetch fundamental data for", .annotation = vk::builtin("str")})
        .arg("report_type?",
             {.desc = desc.c_str(), .fallback = nb::str(kDefaultReport), .annotation = literal})
        .run(&run);
}
