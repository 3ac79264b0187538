// Broker values that were never set.
//
// isset(value): false for what the broker library leaves unset (None, NaN, its unset double
// and unset integer markers), true for anything else, texts included.
#include <cmath>
#include <limits>
#include <optional>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The broker library marks an unset field with these two values.
constexpr double kUnsetDouble = std::numeric_limits<double>::max();
constexpr long long kUnsetInteger = 2147483647;

bool isset(nb::handle value) {
    if (value.is_none()) return false;
    if (nb::isinstance<nb::float_>(value)) {
        const double d = vk::float_value(value);
        return !std::isnan(d) && d != kUnsetDouble;
    }
    if (nb::isinstance<nb::int_>(value) && !nb::isinstance<nb::bool_>(value)) {
        const std::optional<long long> n = vk::long_long_or_nothing(value);  // nothing: beyond the marker
        return !n || *n != kUnsetInteger;
    }
    return true;
}

}  // namespace

VK_MODULE_PART(values, m) {
    m.def(
        "isset", &isset, "value"_a.none(),
        "False for a value the broker library leaves unset (None, NaN, its unset markers), true otherwise.");
}
