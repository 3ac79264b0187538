// Bar lengths and bar levels: `convert_time` names a bar length in seconds as the broker words
// bar sizes ("5 mins", "1 day"); `LevelLevels` is one price level that a LevelBreacher watches,
// made from a bar table's cell (label, lookback number and text, price). `Future` is the
// broker library's futures contract type, offered here as the commands know it.
#include <string>
#include <utility>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The broker's bar-size texts, longest unit first, so that 3600 reads "1 hour", not "60 mins".
constexpr std::pair<long long, const char*> kUnits[] = {
    {2592000, "month"}, {604800, "week"}, {86400, "day"}, {3600, "hour"}, {60, "min"},
};

nb::str convert_time(nb::handle seconds) {
    // Past a terabyte of seconds no bar length is meant.
    const long long value = vk::expect_whole(seconds, "convert_time", "seconds", 1, vk::kSettingCeiling);
    for (const auto& [size, unit] : kUnits) {
        if (value >= size && value % size == 0) {
            const long long count = value / size;
            // As the broker words them: "1 min" but "2 mins", "1 hour"/"2 hours"; day, week and
            // month never take a plural.
            const bool plural = count > 1 && (std::string(unit) == "min" || std::string(unit) == "hour");
            const std::string text = std::to_string(count) + " " + unit + (plural ? "s" : "");
            return nb::str(text.c_str());
        }
    }
    const std::string text = std::to_string(value) + " secs";
    return nb::str(text.c_str());
}

nb::str level_text(nb::handle self) {
    return nb::str("{} {} ({}): {}")
        .format(self.attr("levelType"), self.attr("lookbackName"), self.attr("lookback"), self.attr("level"));
}

}  // namespace

VK_MODULE_PART(bars, m) {
    m.def("convert_time", &convert_time, "seconds"_a.none(),
          "A bar length in seconds as the broker words bar sizes: 300 -> '5 mins', 86400 -> '1 day'.");
    vk::Record(m, "LevelLevels")
        .doc("One watched price level: its label, the lookback (a number and its text) and the price.")
        .field("levelType")
        .field("lookback")
        .field("lookbackName")
        .field("level")
        .method("__str__", &level_text)
        .build();
    m.attr("Future") = vk::import("ib_async").attr("Future");
}
