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

// Finishes the fill table, prints it and its summaries; answers its records.
vk::Coro print_summaries(Tables tables, nb::object symbols);

// A money cell as shown: fmtPrice of the value, 0 for an empty cell; an infinite quotient (a
// division by zero) as its text, which fmtPrice cannot render.
nb::object price_text(nb::handle value);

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
