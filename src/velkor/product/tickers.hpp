// What commands read of a broker ticker beyond its plain fields.
//
//   row["openInterest"] = product::open_interest(ticker);   // an option's own, from its side's field
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

// A ticker's open interest: its `openInterest`, or for an option (or futures option) whose
// `openInterest` has not arrived, the open interest of its side (`callOpenInterest` for a call,
// `putOpenInterest` for a put), which is where a gateway sends an option's own.
VK_API nb::object open_interest(nb::handle ticker);

}  // namespace product
