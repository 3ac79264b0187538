// What changed between two dicts, at the cost of what changed.
//
//   auto [left, came, replaced] = product::table_changes(indexed, quoteState);  // lists of keys
//
// The keys of `before` that `after` lacks, the keys of `after` that `before` lacks (each in its
// dict's order) and the keys of both whose values are other objects. Both are read in order side
// by side, comparing addresses: a table that lost a row or gained some at its end since costs a
// pass over the two dicts' entries, never a look-up of every key (what a line of `rm` at 10,000
// quotes paid three times). Where the orders part, each key left is looked up in the other dict.
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

// (left, came, replaced), three lists.
VK_API nb::tuple table_changes(nb::dict before, nb::dict after);

}  // namespace product
