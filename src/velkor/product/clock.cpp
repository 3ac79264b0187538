// "Now" from the host's one clock.
#include <vk/py.hpp>

#include "velkor/product/clock.hpp"

namespace product {

nb::object now_eastern(nb::handle state) {
    nb::object now = vk::builtin("getattr")(state, "now", nb::none());
    if (now.is_none()) now = vk::attr_path<"whenever.ZonedDateTime.now">()("US/Eastern");
    return now;
}

nb::object local_now(nb::handle state) {
    // Whatever `now` the state supplies must offer to_stdlib.
    const nb::object instant = now_eastern(state).attr("to_stdlib")();
    // Going through the timestamp keeps the instant and drops the US/Eastern zone; fromtimestamp
    // without a zone argument then reads it on the machine's calendar.
    return vk::attr_path<"datetime.datetime.fromtimestamp">()(instant.attr("timestamp")());
}

}  // namespace product
