// velkor.helpers: the companion helpers the commands share (symbols, quote keys, prices,
// time zone). Each concern lives in its own file of this folder as a VK_MODULE_PART that
// adds its names; this file holds the module's docstring and plain constants.
#include <vk/vk.hpp>

namespace nb = nanobind;

VK_MODULE(helpers, m) {
    m.doc() =
        "Helpers shared by the commands and the terminal: symbols, quote keys, prices and the time zone.";
    // The zone in which the terminal dates and shows times (Eastern Time).
    m.attr("USE_TZ") = "US/Eastern";
}
