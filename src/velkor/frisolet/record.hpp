// What makes a native class of velkor.frisolet read as the dataclass record it stands for: the
// dataclass field table (dataclasses.fields/asdict/replace, copy.replace, match), a repr of
// every field, field-wise == with its own class only (so unhashable), and pickling by value.
#pragma once

#include <Python.h>

#include <span>

#include <nanobind/nanobind.h>

#include <vk/vk.hpp>

namespace velkor::frisolet {

struct RecordField {
    const char* name;
    const char* type;  // dotted path of the annotation ("builtins.int", "collections.deque")
    bool init;         // a constructor parameter; the others are made by the constructor
};

// Adds the record behaviour to `cls` for `fields` (in declaration order; the array must outlive
// the class, so a static one). `defaults` holds the default of each field, in the same order.
void adopt_record(nanobind::handle cls, std::span<const RecordField> fields, nanobind::handle defaults);

// A float argument: a float as it is, any other number as float() makes it, else TypeError
// "<function>() argument '<parameter>' must be a number, not <type>".
inline double number_argument(nanobind::handle value, const char* function, const char* parameter) {
    if (vk::is_exact<nanobind::float_>(value)) return vk::float_value(value);
    return vk::expect_double(value, function, parameter);
}

// AssertionError without a message: a period below 1, refused as the record's own check is.
[[noreturn]] inline void refuse_period() {
    vk::raise_object(nanobind::handle(PyExc_AssertionError)());
}

// ZeroDivisionError as float division by an integer 0 raises it.
[[noreturn]] inline void float_division_by_zero() {
    vk::raise(PyExc_ZeroDivisionError, "float division by zero");
}

}  // namespace velkor::frisolet
