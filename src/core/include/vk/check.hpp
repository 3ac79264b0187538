// Argument checks worded as the interpreter words its own:
//
//   vk::expect(cmd, vk::builtin("str"), "runop", "cmd");
//       -> TypeError: runop() argument 'cmd' must be str, not int
//   vk::expect(detail, vk::builtin("dict"), "CommandError", "detail", vk::allow_none);
//       -> TypeError: CommandError() argument 'detail' must be dict or None, not list
//   nb::object places = vk::expect_integer(decimals, "roundnear", "decimals");
//       -> any number cut to its integer part (2.9 -> 2); TypeError for anything else
//   double price = vk::expect_double(price, "update", "price");
//       -> any number as float() converts it; TypeError for anything else
//   long long n = vk::clamped(places, 0, 1000);   // a Python int of any size, clamped
//   long long s = vk::expect_whole(seconds, "convert_time", "seconds", 1, 1LL << 40);
//       -> ValueError: convert_time() argument 'seconds' must be from 1 to 1099511627776, not 10**30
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

// The TypeError for `value` given where `wanted` (a type's name) was expected, for checks
// that isinstance cannot express (an int that is not a bool, say).
[[noreturn]] inline void refuse_type(nb::handle value, const char* wanted, const char* function,
                                     const char* parameter, bool none_allowed = false) {
    vk::raise(PyExc_TypeError, "{}() argument '{}' must be {}{}, not {}", function, parameter, wanted,
              none_allowed ? " or None" : "", value.type().attr("__name__"));
}

// Raises the TypeError unless `value` is an instance of `type` (or None, when allowed).
inline void expect(nb::handle value, nb::handle type, const char* function, const char* parameter,
                   bool none_allowed = false) {
    if (none_allowed && value.is_none()) return;
    const int ok = PyObject_IsInstance(value.ptr(), type.ptr());
    if (ok < 0) throw nb::python_error();
    if (ok == 1) return;
    refuse_type(value, vk::str(type.attr("__name__")).c_str(), function, parameter, none_allowed);
}

// A parameter declared as an integer: any number (bool, int, float, Decimal, Fraction, numpy
// scalars) is cut to its integer part as int() cuts it; anything else is refused with the
// TypeError "...must be a number, not ...". A number without an integral part (NaN, an
// infinity) fails as int() fails for it.
// A real number for these checks: bool, int, float, or a numbers.Number that is not complex.
inline bool is_real_number(nb::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    const nb::handle numbers = vk::import("numbers");
    // Decimal is a Number but not Real; a complex number has no integral part to keep.
    return nb::isinstance(value, numbers.attr("Number")) &&
           (nb::isinstance(value, numbers.attr("Real")) || !nb::isinstance(value, numbers.attr("Complex")));
}

// Whether the interpreter takes `value` as a number at all (it has __index__, __int__ or
// __float__, or is complex): what operator.index/int/float might accept, texts not included.
inline bool number_like(nb::handle value) noexcept {
    return PyNumber_Check(value.ptr()) == 1;
}

inline nb::object expect_integer(nb::handle value, const char* function, const char* parameter,
                                 bool none_allowed = false) {
    if (none_allowed && value.is_none()) return nb::none();
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    if (!is_real_number(value)) {
        vk::raise(PyExc_TypeError, "{}() argument '{}' must be a number{}, not {}", function, parameter,
                  none_allowed ? " or None" : "", value.type().attr("__name__"));
    }
    PyObject* truncated = PyNumber_Long(value.ptr());
    if (truncated == nullptr) throw nb::python_error();
    return nb::steal(truncated);
}

// A parameter declared as a double: any number as float() converts it (an int too large for
// a double raises OverflowError, as float() does); anything else is refused with the
// TypeError "...must be a number, not ...".
inline double expect_double(nb::handle value, const char* function, const char* parameter) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (!is_real_number(value)) {
        vk::raise(PyExc_TypeError, "{}() argument '{}' must be a number, not {}", function, parameter,
                  value.type().attr("__name__"));
    }
    const double converted = PyFloat_AsDouble(value.ptr());
    if (converted == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return converted;
}

// A parameter declared as an int within [least, most]: any number cut to its integer part (as
// expect_integer), and one outside the range (of any size) refused with a ValueError naming the
// parameter, never a failed conversion.
inline long long expect_whole(nb::handle value, const char* function, const char* parameter, long long least,
                              long long most) {
    const nb::object whole = expect_integer(value, function, parameter);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0 && least <= v && v <= most) return v;
    vk::raise(PyExc_ValueError, "{}() argument '{}' must be from {} to {}, not {}", function, parameter,
              least, most, nb::repr(whole));
}

// A Python int (of any size) clamped to [low, high].
inline long long clamped(nb::handle integer, long long low, long long high) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return high;
    if (overflow < 0) return low;
    return v < low ? low : (v > high ? high : v);
}

// A parameter that takes exactly `type`: a subclass (or None) is refused like any other value.
inline void expect_exact(nb::handle value, nb::handle type, const char* function, const char* parameter) {
    if (value.type().is(type)) return;
    vk::raise(PyExc_TypeError, "{}() argument '{}' must be {}, not {}", function, parameter,
              type.attr("__name__"), value.type().attr("__name__"));
}

}  // namespace vk
