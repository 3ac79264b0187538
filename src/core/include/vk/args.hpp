// Checking arguments the way the project's conventions ask: a parameter declared as an
// integer takes any number cut to its integer part, a text parameter takes only text, and
// anything else is refused with a type error that names the parameter.
//
//   nb::int_ places = vk::int_arg(decimals, "decimals", "roundnear");   // 2.9 -> 2, "2" -> TypeError
//   vk::text_arg(caption, "caption", "printFrame");                      // None -> TypeError
#pragma once

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

namespace vk {
namespace nb = nanobind;

// int(value) when `value` is a number (bool, int, float, Decimal, Fraction, numpy scalars);
// a type error "<function>() argument '<name>' must be a number, not <type>" otherwise.
// A number that has no integral part (NaN, infinity) fails as int() fails for it.
VK_API nb::int_ int_arg(nb::handle value, const char* name, const char* function);

// The same, with None passed through as None.
VK_API nb::object optional_int_arg(nb::handle value, const char* name, const char* function);

// `value` as nb::str when it is text; the type error "... must be str, not <type>" otherwise.
VK_API nb::str text_arg(nb::handle value, const char* name, const char* function);

}  // namespace vk
