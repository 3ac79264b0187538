// Broker values that were never set.
//
// isset(value): false for what the broker library leaves unset (None, NaN, its unset double
// and unset integer markers), true for anything else, texts included.
#include <cmath>
#include <limits>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The broker library marks an unset field with these two values.
constexpr double kUnsetDouble = std::numeric_limits<double>::max();
constexpr long long kUnsetInteger = 2147483647;

bool isset(nb::handle value) {
    if (value.is_none()) return false;
    if (PyFloat_Check(value.ptr())) {
        const double d = PyFloat_AS_DOUBLE(value.ptr());
        return !std::isnan(d) && d != kUnsetDouble;
    }
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        return overflow != 0 || n != kUnsetInteger;
    }
    return true;
}

}  // namespace

VK_MODULE_PART(values, m) {
    m.def(
        "isset", &isset, "value"_a.none(),
        "False for a value the broker library leaves unset (None, NaN, its unset markers), true otherwise.");
}
