// The `executions` command: the session's fills with their contracts and commission reports
// as one table, narrowed by symbol and client, with per-fill commission and profit columns,
// summary rows, profit by half hour and by trading day, and a summary per order.
//
// The fills are read once, on the loop, into plain columns; every table comes from that one
// read and is made in a worker thread, then printed, so that a day of a thousand fills holds
// quotes, web clients and scheduled lines no longer than the read itself.
#include <limits>
#include <string>

#include "velkor/cmds/portfolio/executions/executions.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::executions {
namespace {

constexpr const char* kHelp = R"(Display all executions (fills) for the current day with commissions and PnL.

    Usage:
        executions [symbol...]

    Examples:
        # Show all executions
        executions

        # Show executions for a specific symbol
        executions AAPL
    )";

constexpr double kUnsetDouble = std::numeric_limits<double>::max();

nb::object upper_set(nb::handle words) {
    nb::set out;
    for (nb::handle word : words) out.add(nb::str(word).attr("upper")());
    return out;
}

// The fields of a fill's contract, execution and commission report that the tables read,
// each under its own name, in the records' own field order (a name two records share is the
// first record's: the contract's exchange, not the execution's).
constexpr const char* kContractFields[] = {
    "secType",  "conId",       "symbol",      "lastTradeDateOrContractMonth", "strike", "right", "multiplier",
    "exchange", "localSymbol", "tradingClass"};
constexpr const char* kExecutionFields[] = {"time",     "side",    "shares", "price",
                                            "clientId", "orderId", "cumQty", "avgPrice"};
constexpr const char* kCommissionFields[] = {"commission", "realizedPNL"};

// The fill table's columns, read in one walk of the fills (the one read of them the tables
// come from), as lists of plain values that nothing else changes.
nb::dict fill_columns(const nb::list& fills) {
    nb::dict columns;
    auto add = [&](auto&& fields, const char* part) {
        for (const char* name : fields) {
            nb::list values;
            for (nb::handle fill : fills) {
                nb::object value = nb::getattr(fill.attr(part), name);
                // The gateway reports "no realized profit" with its unset marker: that is zero.
                if (nb::isinstance<nb::float_>(value) && nb::cast<double>(value) == kUnsetDouble)
                    value = nb::float_(0.0);
                values.append(value);
            }
            columns[name] = values;
        }
    };
    add(kContractFields, "contract");
    add(kExecutionFields, "execution");
    add(kCommissionFields, "commissionReport");
    return columns;
}

// The statement made from the fills' columns: sorted, narrowed to this client's fills when
// `client` is not None and to `symbols` when there are any; None when no fill is left. It runs
// in a worker thread: the tables of a thousand fills took the loop 200-300 ms in one piece.
nb::object make_statement(nb::dict columns, nb::object client, nb::object symbols) {
    nb::object df = pandas().attr("DataFrame")(columns);
    df = df.attr("sort_values")(names({"time", "clientId"}), "kind"_a = "stable");
    if (!client.is_none()) df = df[df["clientId"].attr("__eq__")(client)];
    if (vk::truthy(symbols)) {
        df = df[df["symbol"].attr("isin")(nb::list(symbols))];
        df = df[df["conId"].attr("notna")()];
    }
    if (nb::len(df) == 0) return nb::none();
    return statement(derive_columns(df), symbols);
}

// Takes the words of `keywords` out of the command's symbols; true when any was there.
bool take_keywords(nb::handle self, std::initializer_list<const char*> keywords) {
    const nb::object symbols = self.attr("symbols");
    const nb::object wanted = nb::set(names(keywords));
    if (!vk::truthy(symbols.attr("intersection")(wanted))) return false;
    self.attr("symbols") = symbols.attr("difference")(wanted);
    return true;
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    if (take_keywords(self, {":R", ":REF", ":REFRESH", ":U", ":UPD", ":UPDATE"}))
        co_await state.attr("loadExecutions")();

    const nb::list fills = nb::borrow<nb::list>(vk::builtin("list")(self.attr("ib").attr("fills")()));
    if (nb::len(fills) == 0) {
        for (const char* name : {"Contracts", "Executions", "Commissions"}) vk::log::info("No {}", name);
        co_return nb::list();
    }
    const nb::dict columns = fill_columns(fills);
    const nb::object client =
        take_keywords(self, {":S", ":SELF", ":M", ":MINE"}) ? nb::object(state.attr("clientId")) : nb::none();
    const nb::object symbols = self.attr("symbols");
    static const nb::handle make =
        nb::cpp_function(&make_statement, nb::arg("columns"), nb::arg("client").none(), nb::arg("symbols"))
            .release();
    const nb::object made = co_await vk::attr_path<"asyncio.to_thread">()(make, columns, client, symbols);
    if (made.is_none()) {
        vk::log::info("[{}] No execution history found!",
                      nb::str(" ").attr("join")(vk::builtin("sorted")(symbols)));
        co_return nb::list();
    }
    co_await print_tables(nb::borrow<nb::list>(made[0]));
    co_return made[1];
}

}  // namespace
}  // namespace velkor::executions

VK_MODULE(executions, m) {
    using namespace velkor::executions;
    const nb::object setOfStr = vk::builtin("set").attr("__class_getitem__")(vk::builtin("str"));
    cmd::Command(m, "IOpExecutions", {"executions"})
        .help(kHelp)
        .gateway()
        .arg("*symbols", {.desc = "Optional symbols to filter for in result listings",
                          .shown_as = "symbol",
                          .help = "Filter to specific symbols (optional). Multiple symbols allowed.",
                          .convert = nb::cpp_function(&upper_set),
                          .annotation = setOfStr})
        .run(&run);
}
