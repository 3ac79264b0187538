// The two halves of halvix.quelvator: the request signer, loaded with the module, and the
// download harness, whose packages load only when it runs.
#pragma once

#include <nanobind/nanobind.h>

namespace halvix::quelvator {

void define_signer(nanobind::module_& m);
void define_harness(nanobind::module_& m);

}  // namespace halvix::quelvator
