// The `varniquet` command: a company's recent insider transactions from its SEC Form 4
// filings, through edgartools. The walk over the filings stops at the wanted count, at their
// end, or at the sixth filing that cannot be read.
//
// edgartools and pandas are loaded when a run starts. Every EDGAR request is a blocking call
// made inside the coroutine; nothing is kept between runs.
#include <algorithm>
#include <optional>
#include <string>

#include <velkor/cmds/kit/kit.hpp>

#include "filings_glue.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleHelp = R"(Command: varniquet

Category: Fundamentals

Usage:
    varniquet <symbol> [count]

Examples:
    varniquet AAPL         # Recent insider transactions (default 20)
    varniquet AAPL 50      # Last 50 trades
    varniquet TSLA         # Tesla insider transactions
)";

constexpr const char* kClassHelp = R"(SEC Form 4 insider transaction history.

    Retrieves recent insider buy/sell transactions from SEC Form 4
    filings for US-listed companies.

    Usage:
        varniquet <symbol> [count]

    Parameters:
        symbol  - Stock symbol (e.g., AAPL, TSLA, NVDA)
        count   - Number of trades to return (optional, default 20)

    Returns:
        symbol   Stock symbol
        count    Number of trades returned
        trades[] Transaction details: type, shares, price, value, date, insider

    Data source: SEC EDGAR Form 4 filings via edgartools (no IBKR gateway needed).

    Examples:
        varniquet AAPL         # Last 20 transactions
        varniquet AAPL 50      # Last 50 trades
        varniquet TSLA 100     # Last 100 trades
    )";

// Used for any count that is not all digits, so "abc" and "-5" both give 20 instead of an error.
constexpr long kDefaultCount = 20;
// Caps the count twice: in parse_count and again where run clamps the result.
constexpr long kMaxCount = 200;
constexpr int kToleratedFailures = 5;

// Turns the raw argument into a count without failing on bad text: "50" gives 50, "500" gives 200
// and "ten" gives 20. "0" stays 0, which makes run answer with an empty list.
nb::object parse_count(nb::handle, nb::handle raw) {
    vk::expect(raw, vk::builtin_type<nb::str>(), "_parse_count", "raw");
    const std::string text = vk::str(raw);
    if (!vk::all_digits(text)) return nb::int_(kDefaultCount);               // ASCII digits alone are a count
    const unsigned long count = vk::digits_value(text).value_or(kMaxCount);  // past a long: the most
    return nb::int_(static_cast<long>(std::min<unsigned long>(count, kMaxCount)));
}

// The empty value of each conversion target.
nb::object empty_of(nb::handle to_type) {
    if (to_type.is(vk::builtin_type<nb::str>())) return nb::str("");
    if (to_type.is(vk::builtin_type<nb::int_>())) return nb::int_(0);
    if (to_type.is(vk::builtin_type<nb::float_>())) return nb::float_(0.0);
    // Any other type is called with no arguments, so its own default construction supplies the
    // empty value.
    return to_type();
}

// A cell converted; refused values give the empty value, while an infinity made an integer
// (OverflowError) fails the filing.
nb::object safe(nb::handle val, nb::handle to_type) {
    if (val.is_none()) return empty_of(to_type);
    try {
        // An ordinary Python call, so int cuts 12.7 to 12. int of a NaN raises ValueError, which
        // is how a blank share count becomes 0.
        return to_type(val);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return empty_of(to_type);
    }
}

// Maps one dataframe column to one key of the answer. The type is held as a function because a
// Python type object exists only at run time, while this table is constexpr.
struct Column {
    const char* key;
    const char* column;
    nb::handle (*type)();  // the conversion target; none for a date
};

// The order here is the order of the keys in each trade. The second field must match the
// dataframe's column title exactly, or the lookup finds nothing.
constexpr Column kTradeColumns[] = {
    {"transaction_type", "Transaction Type", &vk::builtin_type<nb::str>},
    {"code", "Code", &vk::builtin_type<nb::str>},
    {"shares", "Shares", &vk::builtin_type<nb::int_>},
    {"price", "Price", &vk::builtin_type<nb::float_>},
    {"value", "Value", &vk::builtin_type<nb::float_>},
    {"date", "Date", nullptr},
    {"insider", "Insider", &vk::builtin_type<nb::str>},
    {"position", "Position", &vk::builtin_type<nb::str>},
    {"remaining_shares", "Remaining Shares", &vk::builtin_type<nb::int_>},
};

nb::object date_text(nb::handle pd, nb::handle value) {
    // pandas marks a missing date as NaT, which is not None, so notna is needed as well. Without
    // it, strftime would be reached with NaT and raise.
    if (value.is_none() || !vk::truthy(pd.attr("notna")(value))) return nb::str("");
    return pd.attr("Timestamp")(value).attr("strftime")("%Y-%m-%d");
}

nb::dict trade_of(nb::handle cls, nb::handle pd, nb::handle row) {
    nb::dict trade;
    for (const Column& column : kTradeColumns) {
        // A Series `get` returns None for a column the table lacks, so a missing column yields the
        // empty value and not a failed filing.
        const nb::object cell = row.attr("get")(column.column);
        // `_safe` is looked up on the command's class, not called directly, so a subclass or a
        // substitute for it takes effect.
        trade[column.key] =
            column.type == nullptr ? date_text(pd, cell) : cls.attr("_safe")(cell, column.type());
    }
    return trade;
}

// Appends the filing's trades while the list is short of `limit`.
void gather(nb::handle cls, nb::handle pd, nb::handle form4_type, nb::handle filing, nb::list& trades,
            long long limit) {
    // Parses the filing and may raise. The caller catches that and counts it as a failure, whereas
    // the early returns below skip a filing without counting it.
    const nb::object form = filing.attr("obj")();
    if (form.is_none() || !nb::isinstance(form, form4_type)) return;
    const nb::object table = form.attr("to_dataframe")();
    if (table.is_none() || vk::truthy(table.attr("empty"))) return;
    for (nb::handle pair : table.attr("iterrows")()) {
        // Checked before each append, so one filing with many rows cannot push the list past
        // `limit`. Rows added before a later row raises stay in the list.
        if (static_cast<long long>(nb::len(trades)) >= limit) return;
        // iterrows yields (index, row) pairs; element 1 is the row.
        trades.append(trade_of(cls, pd, pair[nb::int_(1)]));
    }
}

vk::Coro run(nb::object self) {
    const nb::object edgar = velkor::edgar::load();
    const nb::object pd = nb::borrow(vk::import("pandas"));
    // Runs before any company lookup, and a refusal is returned to the caller as the answer.
    if (std::optional<nb::dict> refused = velkor::filings::declare_identity(edgar)) co_return *refused;

    const nb::object raw_symbol = self.attr("symbol");
    const nb::object symbol = raw_symbol.is_none() || !vk::truthy(raw_symbol)
                                  ? nb::str("")
                                  : raw_symbol.attr("upper")().attr("strip")();
    // Tested after the strip, so a symbol of only spaces is refused too, while " aapl " goes on as
    // "AAPL".
    if (nb::len(symbol) == 0)
        co_return product::error_answer("Symbol is required. Usage: varniquet <symbol> [count]");
    const long long limit = vk::clamped(self.attr("_parse_count")(self.attr("count_str")), 0, kMaxCount);

    auto [company, refused] = velkor::filings::company_for(edgar, symbol);
    if (refused) co_return *refused;
    nb::object filings;
    try {
        // Asks edgartools not to load the company's full filing history for this call.
        filings = company.attr("get_filings")("form"_a = "4", "trigger_full_load"_a = false);
        // No Form 4 filings is a normal answer with a count of 0, not an error.
        if (vk::truthy(filings.attr("empty")))
            co_return product::answer({{"symbol", symbol}, {"count", 0}, {"trades", nb::list()}});
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and other exceptions outside Exception pass through to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        co_return product::error_answer("Failed to get Form 4 filings: {}", e.value());
    }

    const nb::object cls = nb::borrow(self.type());
    nb::list trades;
    int failures = 0;
    // Advancing the iterator happens outside the try below, so an error raised there ends the run.
    for (nb::handle filing : filings) {
        if (static_cast<long long>(nb::len(trades)) >= limit) break;
        try {
            // Imported inside the try, so a failed import counts against the filing like a parse
            // error.
            const nb::object form4_type =
                nb::borrow(vk::import("edgar.ownership.ownershipforms")).attr("Form4");
            gather(cls, pd, form4_type, filing, trades, limit);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // The count covers the whole run and is not reset by a good filing. Failures 1 to 5
            // are passed over; the sixth makes 6 > 5 and stops the walk, and the trades gathered
            // so far are still answered.
            if (++failures > kToleratedFailures) {
                vk::log::warning("[varniquet] Too many parse errors, stopping");
                break;
            }
        }
    }
    // `count` is the number found, not the number asked for: a request for 50 that finds 12
    // reports 12.
    co_return product::answer({{"symbol", symbol}, {"count", nb::len(trades)}, {"trades", trades}});
}

}  // namespace

VK_MODULE(varniquet, m) {
    m.doc() = kModuleHelp;
    // Both arguments fall back to empty text, leaving run to report a missing symbol itself.
    // `_parse_count` and `_safe` must stay registered under these names, since run and trade_of
    // reach them as Python attributes.
    cmd::Command(m, "IOpVarniquet", {"varniquet"})
        .doc(kClassHelp)
        .arg("symbol", {.desc = "Stock symbol", .fallback = nb::str("")})
        .arg("count_str",
             {.desc = "Number of trades (default 20)", .shown_as = "count", .fallback = nb::str("")})
        .method("_parse_count", &parse_count, "raw"_a.none())
        .staticmethod("_safe", &safe, "val"_a.none(), "to_type"_a.none())
        .run(&run);
}
