// What the files of the `positions` command share.
#pragma once

#include <string>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace velkor::positions {
namespace nb = nanobind;

// A table of position rows with its Total row and `w%` column, in display text: its columns
// (those given, then `w%`), its row labels (then "Total"), each row as a map of column to value
// (the command's answer) and as its cells for printing (a cell without a value as "").
struct Totalled {
    nb::list columns, labels, records, cells;
};

// The rows (maps of column to value; a column a row lacks has no value) under `labels`, totalled;
// with `costPrice`, the average cost and market price are added up too. No rows: nothing.
Totalled totalled(const nb::list& columns, const std::vector<nb::object>& labels,
                  const std::vector<nb::dict>& rows, bool costPrice);

// `totalled` of a data frame, as a data frame; None for a frame without rows.
nb::object total_frame(nb::object df, bool costPrice);

// Prints each group of two or more option positions of one symbol and expiry among `rows` (the
// table's, in its order, unformatted) as a potential spread and logs the host's closing price
// for the symbol's options (`held`: each position's (type, symbol, contract)).
void find_spreads(nb::handle state, const nb::list& columns, const std::vector<nb::dict>& rows,
                  nb::handle held);

// The money, profit and loss columns of one position row.
void value_position(nb::handle self, nb::handle item, nb::dict& row, const std::string& type, int digits);

// The position's Greeks and dollar value; an option without a quote gets one when `start`
// (none has arrived: its Greeks show as not yet known).
void position_greeks(nb::handle self, nb::handle item, nb::dict& row, const std::string& type,
                     nb::handle contract, bool start = true);

inline std::string text(nb::handle value) {
    return vk::str(value);
}

// round(x, places) of the interpreter: to nearest, ties to even; NaN stays NaN.
inline double rounded(double x, int places) {
    return nb::cast<double>(vk::builtin("round")(nb::float_(x), places));
}

}  // namespace velkor::positions
