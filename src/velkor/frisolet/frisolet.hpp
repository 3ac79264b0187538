// The parts of velkor.frisolet, each bound by its own file, and what they share.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::frisolet {

void bind_bar(nanobind::module_& m);
void bind_aggregator(nanobind::module_& m);
void bind_rsi(nanobind::module_& m);
void bind_atr(nanobind::module_& m);
void bind_nine_turn(nanobind::module_& m);

}  // namespace velkor::frisolet
