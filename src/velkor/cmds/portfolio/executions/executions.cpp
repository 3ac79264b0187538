// The `executions` command: the session's fills with their contracts and commission reports
// as one table, narrowed by symbol and client, with per-fill commission and profit columns,
// summary rows, profit by half hour and by trading day, and a summary per order.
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

// One row per record, one column per field of the record type, in the type's field order.
nb::object record_table(nb::handle records) {
    if (nb::len(records) == 0) return pandas().attr("DataFrame")();
    nb::list columns, rows;
    for (nb::handle field : vk::import("dataclasses").attr("fields")(records[0]))
        columns.append(field.attr("name"));
    for (nb::handle record : records) {
        nb::dict row;
        for (nb::handle name : columns) {
            nb::object value = nb::getattr(record, name);
            // The gateway reports "no realized profit" with its unset marker: that is zero.
            if (nb::isinstance<nb::float_>(value) && nb::cast<double>(value) == kUnsetDouble)
                value = nb::float_(0.0);
            row[name] = value;
        }
        rows.append(row);
    }
    return pandas().attr("DataFrame")(rows, "columns"_a = columns);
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

    nb::list contracts, executions, reports;
    for (nb::handle fill : self.attr("ib").attr("fills")()) {
        contracts.append(fill.attr("contract"));
        executions.append(fill.attr("execution"));
        reports.append(fill.attr("commissionReport"));
    }
    nb::dict tables;
    for (auto [name, records] :
         {std::pair{"Contracts", &contracts}, {"Executions", &executions}, {"Commissions", &reports}}) {
        const nb::object table = record_table(*records);
        if (nb::len(table) == 0)
            vk::log::info("No {}", name);
        else
            tables[name] = table;
    }
    if (nb::len(tables) == 0) co_return nb::list();

    nb::object df = pandas().attr("concat")(tables, "axis"_a = 1);
    df.attr("columns") = df.attr("columns").attr("droplevel")(0);
    df = df.attr("sort_values")(names({"time", "clientId"}), "kind"_a = "stable");
    if (take_keywords(self, {":S", ":SELF", ":M", ":MINE"}))
        df = df[df["clientId"].attr("__eq__")(state.attr("clientId"))];
    const nb::object symbols = self.attr("symbols");
    if (vk::truthy(symbols)) {
        df = df[df["symbol"].attr("isin")(nb::list(symbols))];
        df = df[df["conId"].attr("notna")()];
    }
    if (nb::len(df) == 0) {
        vk::log::info("[{}] No execution history found!",
                      nb::str(" ").attr("join")(vk::builtin("sorted")(symbols)));
        co_return nb::list();
    }
    co_return co_await print_summaries(derive_columns(df), symbols);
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
