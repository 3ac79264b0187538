// "Now" as commands read it: the host's one clock.
//
//   const nb::object now = product::now_eastern(state);   // a zoned date-time (whenever), US/Eastern
//   const nb::object as_of = product::local_now(state).attr("strftime")("%Y-%m-%d");
//
// The host's `now` is the machine clock on a real gateway and the market's clock on the
// simulated one, so a command that reads the time here follows the terminal's --clock. Each
// command keeps the zone its own rules name: US/Eastern for market days and expiries, the
// machine's local calendar for the dates the research commands stamp.
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

// The host's `now`: the current time as a zoned date-time in US/Eastern. A host without a clock
// of its own is on the machine's.
VK_API nb::object now_eastern(nb::handle state);

// The same instant as the machine's local date and time (a naive `datetime`, as
// `datetime.now()` gives it).
VK_API nb::object local_now(nb::handle state);

}  // namespace product
