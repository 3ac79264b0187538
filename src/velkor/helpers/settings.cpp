// boundSetting, secondsSetting, amountSetting: a module's bound read at use and checked by the
// runtime's one rule (vk/settings.hpp), so that the host's Python modules refuse a value their
// bound cannot hold (NaN, an infinity, a text, a float for a count, a number past the bound's
// range) with the setting's name, as the C++ modules do, rather than by a second rule of their own.
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// `module`.`name` through one of the runtime's readers, over [least, most] (most: the reader's
// own ceiling when not given).
template <typename Number, typename Range>
std::optional<Number> read_setting(std::optional<Number> (*reader)(const char*, Range, const char*),
                                   Number ceiling, nb::str module, nb::str name, Number least,
                                   std::optional<Number> most, bool none) {
    const std::string where = vk::str(module), setting = vk::str(name);
    return reader(setting.c_str(), {.least = least, .most = most.value_or(ceiling), .none = none},
                  where.c_str());
}

std::optional<long long> bound(nb::str module, nb::str name, long long least, std::optional<long long> most,
                               bool none) {
    return read_setting(&vk::bound_setting, vk::kSettingCeiling, module, name, least, most, none);
}

std::optional<double> seconds(nb::str module, nb::str name, double least, std::optional<double> most,
                              bool none) {
    return read_setting(&vk::seconds_setting, vk::kSecondsCeiling, module, name, least, most, none);
}

std::optional<double> amount(nb::str module, nb::str name, double least, std::optional<double> most,
                             bool none) {
    return read_setting(&vk::amount_setting, vk::kAmountCeiling, module, name, least, most, none);
}

}  // namespace

VK_MODULE_PART(settings, m) {
    m.def("boundSetting", &bound, "module"_a, "name"_a, nb::kw_only(), "least"_a = 0, "most"_a = nb::none(),
          "none"_a = false,
          nb::sig("def boundSetting(module: str, name: str, *, least: int = 0, most: int | None = None, "
                  "none: bool = False) -> int | None"),
          "The count or size `module`.`name` holds now: an int (not a bool) from `least` to `most`\n"
          "(default 2**40), or None where `none` allows it (no bound). Any other value is refused,\n"
          "naming the setting: TypeError for another kind, ValueError out of the range.");
    m.def("secondsSetting", &seconds, "module"_a, "name"_a, nb::kw_only(), "least"_a = 0.0,
          "most"_a = nb::none(), "none"_a = false,
          nb::sig(
              "def secondsSetting(module: str, name: str, *, least: float = 0.0, most: float | None = None, "
              "none: bool = False) -> float | None"),
          "The wait `module`.`name` holds now, in seconds: a finite int or float from `least` to\n"
          "`most` (default 1e7), or None where `none` allows it; refused as boundSetting refuses.");
    m.def(
        "amountSetting", &amount, "module"_a, "name"_a, nb::kw_only(), "least"_a = 0.0, "most"_a = nb::none(),
        "none"_a = false,
        nb::sig("def amountSetting(module: str, name: str, *, least: float = 0.0, most: float | None = None, "
                "none: bool = False) -> float | None"),
        "The amount `module`.`name` holds now (a rate, money): a finite int or float from `least`\n"
        "to `most` (default 2**53), or None where `none` allows it; refused as boundSetting refuses.");
}
