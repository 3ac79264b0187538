// The runtime's trader numbers (vk/numbers.hpp) under the names commands have always called them:
// one home of number reading, so that a module never grows its own reader.
#pragma once

#include <vk/numbers.hpp>

namespace cmd {
namespace nb = nanobind;
using vk::all_digits;
using vk::as_double;
using vk::DecimalForm;
using vk::digits_value;
using vk::float_or_nan;
using vk::is_digit;
using vk::parse_decimal;
using vk::parse_whole;
using vk::round_half_even;
using vk::to_double;
using vk::try_double;
}  // namespace cmd
