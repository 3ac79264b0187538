// Argument checks worded as the interpreter words its own:
//
//   vk::expect(cmd, vk::builtin("str"), "runop", "cmd");
//       -> TypeError: runop() argument 'cmd' must be str, not int
//   vk::expect(detail, vk::builtin("dict"), "CommandError", "detail", vk::allow_none);
//       -> TypeError: CommandError() argument 'detail' must be dict or None, not list
//   nb::object places = vk::expect_integer(decimals, "roundnear", "decimals");
//       -> any number cut to its integer part (2.9 -> 2); TypeError for anything else
//   vk::expect_exact(key, vk::builtin("bytes"), "sign", "key");
//       -> TypeError: sign() argument 'key' must be bytes, not bytearray (subclasses refused too)
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "vk/error.hpp"
#include "vk/py.hpp"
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

// A parameter declared as an integer: any number (bool, int, float, Decimal, Fraction, numpy
// scalars) is cut to its integer part as int() cuts it; anything else is refused with the
// TypeError "...must be a number, not ...". A number without an integral part (NaN, an
// infinity) fails as int() fails for it.
inline nb::object expect_integer(nb::handle value, const char* function, const char* parameter,
                                 bool none_allowed = false) {
    if (none_allowed && value.is_none()) return nb::none();
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    if (!number) {
        const nb::handle numbers = vk::import("numbers");
        // Decimal is a Number but not Real; a complex number has no integral part to keep.
        number =
            nb::isinstance(value, numbers.attr("Number")) &&
            (nb::isinstance(value, numbers.attr("Real")) || !nb::isinstance(value, numbers.attr("Complex")));
    }
    if (!number) {
        vk::raise(PyExc_TypeError, "{}() argument '{}' must be a number{}, not {}", function, parameter,
                  none_allowed ? " or None" : "", value.type().attr("__name__"));
    }
    PyObject* truncated = PyNumber_Long(value.ptr());
    if (truncated == nullptr) throw nb::python_error();
    return nb::steal(truncated);
}

// A parameter that takes exactly `type`: a subclass (or None) is refused like any other value.
inline void expect_exact(nb::handle value, nb::handle type, const char* function, const char* parameter) {
    if (value.type().is(type)) return;
    vk::raise(PyExc_TypeError, "{}() argument '{}' must be {}, not {}", function, parameter,
              type.attr("__name__"), value.type().attr("__name__"));
}

}  // namespace vk
