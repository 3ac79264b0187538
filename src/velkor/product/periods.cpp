// The periods word of the fundamentals commands.
#include <Python.h>

#include <optional>

#include <vk/py.hpp>

#include "velkor/product/periods.hpp"

namespace product {

namespace {

// A sign and decimal digits only (any script's decimal digits, as int() takes them).
bool sign_and_digits(nb::handle text) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t at = 0;
    if (size > 0) {
        const Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0);
        if (first == '+' || first == '-') at = 1;
    }
    if (at == size) return false;
    for (Py_ssize_t i = at; i < size; ++i) {
        if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(text.ptr(), i))) return false;
    }
    return true;
}

// int(text), or nothing where it does not read as an integer.
std::optional<nb::object> read_count(nb::handle text, bool digits_only) {
    if (digits_only && !sign_and_digits(text)) return std::nullopt;
    try {
        return nb::object(vk::builtin("int")(text));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

}  // namespace

nb::object parse_periods(nb::handle word, const PeriodsRule& rule) {
    if (nb::len(word) == 0) return rule.when_empty;
    nb::object text = word.attr("lower")();
    if (rule.strip) text = text.attr("strip")();
    const nb::str lowered = nb::borrow<nb::str>(text);
    if (rule.every && (lowered.equal(nb::str("all")) || lowered.equal(nb::str("p0")))) return nb::none();
    std::optional<nb::object> count;
    if (vk::truthy(lowered.attr("startswith")("p"))) {
        count = read_count(lowered[nb::slice(nb::int_(1), nb::none(), nb::none())], rule.digits_only);
    } else if (rule.bare_number) {
        count = read_count(lowered, rule.digits_only);
    }
    return count ? *count : rule.when_unread;
}

}  // namespace product
