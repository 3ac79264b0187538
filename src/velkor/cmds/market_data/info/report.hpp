// What every section of an `info` report reads for the contract being reported, and the
// sections themselves (in report order).
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::info {
namespace nb = nanobind;

struct Report {
    nb::object contract;  // the qualified contract
    nb::object digits;    // price decimals of the contract (the host's `decimals`)
    nb::object iticker;   // the host's quote entry
    nb::object ticker;    // its broker ticker
    nb::object label;     // the local symbol of the broker ticker's contract
    nb::dict item;        // the contract's part of the answer
};

// The broker client keeps a field that has not arrived as NaN: neither NaN, nothing nor zero
// counts as a value.
bool is_set(nb::handle value);

// Quote, size and volatility lines.
void quote_lines(Report& report);

// Combination legs: the bare leg contracts to qualify (none when the ticker is no combo)...
nb::object combo_leg_contracts(const Report& report);
// ...and, with the host's answer, the leg lines and the combo's quote syntax.
void combo_lines(Report& report, nb::handle qualified);

// Tick movement of bid, ask and last, the spread and the halt warning.
void tick_lines(Report& report);

// The score tables of the quote entry's moving averages.
void score_tables(Report& report);

// Quote flow and the live indicators.
void flow_lines(Report& report);

// Price statistics and range, tracked combinations and legs.
void statistics_lines(Report& report);

// The Greeks tables of options, futures options and combinations.
void greeks_tables(Report& report);

}  // namespace velkor::info
