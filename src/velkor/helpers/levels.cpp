// LevelBreacher: the price levels of one bar length that a live quote entry watches
// (ITicker.levels maps the bar length in seconds to one). `enabled` switches its alerts on
// or off; the record's one-line text form names the bar length, the switch and the levels.
#include <vk/vk.hpp>

namespace nb = nanobind;

namespace {

nb::str breacher_text(nb::handle self) {
    return nb::str("LevelBreacher({}s, enabled={}, levels={})")
        .format(self.attr("duration"), self.attr("enabled"), self.attr("levels"));
}

}  // namespace

VK_MODULE_PART(levels, m) {
    vk::Record(m, "LevelBreacher")
        .doc("Price levels watched on the bars of one length (seconds); alerts only while enabled.")
        .field("duration")
        .field_factory("levels", vk::builtin("list"))
        .field("enabled", nb::bool_(true))
        .method("__str__", &breacher_text)
        .build();
}
