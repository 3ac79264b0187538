// JSON text of a message for a browser: the value written as the interpreter's
// `json.dumps(msg, default=str)` writes it (keys in the map's order, ", " and ": " between
// items, every character outside ASCII as a \u escape, floats in their shortest round-trip
// form, any value without a JSON form as its display text), except that a non-finite float
// value goes out as null: browsers' JSON.parse refuses a message holding a bare NaN or
// Infinity. A non-finite float key is quoted ("NaN"), as the interpreter writes it.
//
// Refusals are the interpreter's too: a key of another type raises TypeError, a map or list
// that holds itself raises ValueError "Circular reference detected", an integer beyond the
// interpreter's digit limit raises its ValueError; deep nesting raises RecursionError.
//
//   std::string text = vk::json_bytes(msg);     // ASCII, ready to frame
//   nb::str text = vk::json_text(msg);
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

namespace vk {
namespace nb = nanobind;

// The value's JSON text as ASCII bytes.
VK_API std::string json_bytes(nb::handle value);

// The value's JSON text as a str.
VK_API nb::str json_text(nb::handle value);

}  // namespace vk
