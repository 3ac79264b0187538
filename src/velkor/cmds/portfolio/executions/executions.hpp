// What the files of the `executions` command share.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <velkor/cmds/kit/kit.hpp>

namespace velkor::executions {
namespace nb = nanobind;

// The fill table with its derived columns, six summary rows and money text; the summary per
// order (`dfByTrade`); the fills by time of day with their numbers (`dfByTimeProfit`).
struct Tables {
    nb::object fills, byTrade, byTimeProfit;
};

// Derives the per-fill columns, the per-order summary and the summary rows of a fill table
// that has at least one row.
Tables derive_columns(nb::object df);

// Finishes the fill table and makes its summaries: (the tables to print, each a (table,
// caption) pair, in order; the fill table's records).
nb::tuple statement(Tables tables, nb::handle symbols);
// Prints the tables `statement` made, each laid out off the event loop.
vk::Coro print_tables(nb::list printed);

// A money cell as shown: fmtPrice of the value, 0 for an empty cell; an infinite quotient (a
// division by zero) as its text, which fmtPrice cannot render.
nb::object price_text(nb::handle value);
// A column's cells (`df[column]`) made text as shown, by `price_text`: one walk of its values
// in native code, where a map over the column called back into Python for each cell.
void format_money(nb::handle df, nb::handle column);
// `cell` of each value of a column, in order.
nb::list cells_of(nb::handle column, nb::object (*cell)(nb::handle));

inline nb::list names(std::initializer_list<const char*> words) {
    nb::list out;
    for (const char* word : words) out.append(nb::str(word));
    return out;
}

template <typename... Items>
nb::list listed(Items&&... items) {
    nb::list out;
    (out.append(std::forward<Items>(items)), ...);
    return out;
}

inline nb::handle pandas() {
    return vk::import("pandas");
}

}  // namespace velkor::executions
