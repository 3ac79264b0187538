// What the files of the `positions` command share.
#pragma once

#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace velkor::positions {
namespace nb = nanobind;

// The position rows' table with its Total row, `w%` column and display text; None for a
// table without rows. Changes `df` in place.
nb::object total_frame(nb::object df, bool costPrice);

// Prints each group of two or more option positions of one symbol and expiry as a potential
// spread and logs the host's closing price for the symbol's options.
void find_spreads(nb::handle state, nb::handle df, nb::handle backQuickRef);

// The money, profit and loss columns of one position row.
void value_position(nb::handle self, nb::handle item, nb::dict& row, const std::string& type, int digits);

// The position's Greeks and dollar value.
void position_greeks(nb::handle self, nb::handle item, nb::dict& row, const std::string& type,
                     nb::handle contract);

// A copy of a table for printing: a cell without a value prints as the empty text.
inline nb::object printable(nb::handle df) {
    const nb::object copy = df.attr("astype")(vk::builtin("object"));
    return copy.attr("where")(copy.attr("notna")(), "");
}

inline std::string text(nb::handle value) {
    return vk::str(value);
}

// round(x, places) of the interpreter: to nearest, ties to even; NaN stays NaN.
inline double rounded(double x, int places) {
    return nb::cast<double>(vk::builtin("round")(nb::float_(x), places));
}

}  // namespace velkor::positions
