// The parts of velkor.frisolet, each bound by its own file.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::frisolet {

void bind_bar(nanobind::module_& m);
void bind_aggregator(nanobind::module_& m);

}  // namespace velkor::frisolet
