// Numbers as commands read them: one conversion of each kind, with the interpreter's rules.
#include <Python.h>

#include <charconv>
#include <cmath>

#include <vk/error.hpp>

#include "velkor/cmds/support/numbers.hpp"

namespace cmd {

double as_double(nb::handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

double to_double(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    const nb::object converted = nb::steal(PyNumber_Float(value.ptr()));
    if (!converted.is_valid()) throw nb::python_error();
    return PyFloat_AS_DOUBLE(converted.ptr());
}

double float_or_nan(nb::handle value) {
    return value.is_none() ? NAN : to_double(value);
}

std::optional<double> try_double(nb::handle value) {
    try {
        return to_double(value);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
            return std::nullopt;
        throw;
    }
}

double round_half_even(double x, int places) {
    if (!std::isfinite(x)) return x;
    // Fixed notation is exact on the binary value and ties to even, as the interpreter's
    // correctly rounded decimal conversion does; the largest double takes 309 digits.
    char text[309 + 1 + 17 + 8];
    const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, places);
    double rounded = 0.0;
    std::from_chars(text, written.ptr, rounded);
    return rounded;
}

bool all_digits(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace cmd
