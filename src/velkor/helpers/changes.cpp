// tableChanges(before, after): what changed between two dicts (product/tables.hpp), for the
// host's quote table beside what its indexes last saw.
#include <velkor/product/tables.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

VK_MODULE_PART(changes, m) {
    m.def("tableChanges", &product::table_changes, "before"_a, "after"_a,
          nb::sig("def tableChanges(before: dict, after: dict) -> tuple[list, list, list]"),
          "(left, came, replaced): the keys of `before` that `after` lacks, the keys of `after` that\n"
          "`before` lacks, and the keys of both whose values are other objects (by identity).\n"
          "Costs a pass over both in order where they agree, a look-up per key where they part.");
}
