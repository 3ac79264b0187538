// Module settings as commands read them. A setting of the wrong kind is a mistake in whoever set
// it: the error names the setting and the value, rather than the conversion that failed, and is
// the core readers' refusal (vk::SettingRefusal), caught as theirs are.
#include <climits>

#include <vk/check.hpp>
#include <vk/numbers.hpp>
#include <vk/settings.hpp>
#include <vk/text.hpp>

#include "velkor/product/settings.hpp"

namespace product {
namespace nb = nanobind;

namespace {

[[noreturn]] void refuse(const char* module, const char* name, nb::handle value, const char* kind) {
    vk::refuse_setting(PyExc_TypeError,
                       vk::format("setting {}.{} must be {}, not {}", module, name, kind, nb::repr(value)));
}

}  // namespace

double number_setting(const char* name, const char* module) {
    const nb::object value = vk::module_global(name, module);
    if (const auto number = vk::try_double(value)) return *number;
    refuse(module, name, value, "a number");
}

long long count_setting(const char* name, const char* module) {
    const nb::object value = vk::module_global(name, module);
    if (!nb::isinstance<nb::int_>(value)) refuse(module, name, value, "an int");
    return vk::clamped(value, 0, LLONG_MAX);
}

}  // namespace product
