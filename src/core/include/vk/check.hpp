// Argument checks worded as the interpreter words its own:
//
//   vk::expect(cmd, vk::builtin("str"), "runop", "cmd");
//       -> TypeError: runop() argument 'cmd' must be str, not int
//   vk::expect(detail, vk::builtin("dict"), "CommandError", "detail", vk::allow_none);
//       -> TypeError: CommandError() argument 'detail' must be dict or None, not list
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "vk/error.hpp"
#include "vk/text.hpp"

namespace vk {
namespace nb = nanobind;

inline constexpr bool allow_none = true;

// Raises the TypeError unless `value` is an instance of `type` (or None, when allowed).
inline void expect(nb::handle value, nb::handle type, const char* function, const char* parameter,
                   bool none_allowed = false) {
    if (none_allowed && value.is_none()) return;
    const int ok = PyObject_IsInstance(value.ptr(), type.ptr());
    if (ok < 0) throw nb::python_error();
    if (ok == 1) return;
    vk::raise(PyExc_TypeError, "{}() argument '{}' must be {}{}, not {}", function, parameter,
              type.attr("__name__"), none_allowed ? " or None" : "", value.type().attr("__name__"));
}

}  // namespace vk
