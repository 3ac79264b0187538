// Argument checks shared by every module (see vk/args.hpp).
#include <Python.h>

#include "vk/args.hpp"
#include "vk/error.hpp"
#include "vk/py.hpp"

namespace vk {
namespace {

nb::str type_name_of(nb::handle value) {
    return nb::type_name(value.type());
}

// An int or a float, subclasses and bool included, is settled by the first test without importing
// anything. The three classes from numbers are looked up once, by the first value of another type,
// and their references are kept for the rest of the process.
bool is_number(nb::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    static nb::handle number = nb::object(vk::import("numbers").attr("Number")).release();
    static nb::handle complex = nb::object(vk::import("numbers").attr("Complex")).release();
    static nb::handle real = nb::object(vk::import("numbers").attr("Real")).release();
    if (!nb::isinstance(value, number)) return false;
    // A complex number has no integral part to keep; Decimal is a Number but not a Complex.
    return nb::isinstance(value, real) || !nb::isinstance(value, complex);
}

}  // namespace

// An exact int comes back as the same object. Other numbers are cut towards zero: 2.9 gives 2,
// -2.9 gives -2 and True gives 1. The string "12" is refused, although Python's int() would parse
// it.
nb::int_ int_arg(nb::handle value, const char* name, const char* function) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow<nb::int_>(value);
    if (!is_number(value)) {
        vk::raise(PyExc_TypeError, "{}() argument '{}' must be a number, not {}", function, name,
                  type_name_of(value));
    }
    // This can still fail for a number: a NaN or an infinity has no integer value, and Python's
    // own error is passed on.
    PyObject* truncated = PyNumber_Long(value.ptr());
    if (truncated == nullptr) throw nb::python_error();
    return nb::steal<nb::int_>(truncated);
}

nb::object optional_int_arg(nb::handle value, const char* name, const char* function) {
    if (value.is_none()) return nb::none();
    return int_arg(value, name, function);
}

nb::str text_arg(nb::handle value, const char* name, const char* function) {
    if (!PyUnicode_Check(value.ptr())) {
        vk::raise(PyExc_TypeError, "{}() argument '{}' must be str, not {}", function, name,
                  type_name_of(value));
    }
    return nb::borrow<nb::str>(value);
}

}  // namespace vk
