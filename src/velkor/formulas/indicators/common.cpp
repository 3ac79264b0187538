// Argument rules, bar reading and result maps shared by the formulas.
#include "velkor/formulas/indicators/common.hpp"

#include <vk/vk.hpp>

#include <algorithm>

namespace velkor::indicators {

Keys keys;

namespace {

nb::handle interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw nb::python_error();
    return s;  // kept for the life of the process
}

struct FieldNames {
    nb::handle high, low, close;
};
FieldNames field_names;

}  // namespace

void init_keys() {
    keys = Keys{interned("value"),  interned("macd"),  interned("signal"),    interned("histogram"),
                interned("upper"),  interned("lower"), interned("bandwidth"), interned("k"),
                interned("d"),      interned("j"),     interned("direction"), interned("completed"),
                interned("series"), interned("count"), interned("buy"),       interned("sell")};
    field_names = FieldNames{interned("high"), interned("low"), interned("close")};
    velkor::bar_layout();  // imports velkor.frisolet now, so a failure fails this module's import
}

PyObject* bars_argument(nb::handle bars, const char* function) {
    vk::expect(bars, nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)), function, "bars");
    return bars.ptr();
}

long long period_argument(nb::handle value, const char* function, const char* parameter) {
    const nb::object integer = vk::expect_integer(value, function, parameter);
    const long long period = vk::clamped(integer, 0, kLargestPeriod);
    if (period < 1)
        vk::raise(PyExc_ValueError, "{}() argument '{}' must be at least 1, not {}", function, parameter,
                  value);
    return period;
}

double attribute(PyObject* item, Field field) {
    const nb::handle name = field == Field::close  ? field_names.close
                            : field == Field::high ? field_names.high
                                                   : field_names.low;
    const nb::object value = nb::steal(PyObject_GetAttr(item, name.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    const double converted = PyFloat_AsDouble(value.ptr());
    if (converted == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return converted;
}

std::vector<double> read_closes(PyObject* list, Py_ssize_t from, Py_ssize_t to) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(to - from, 0)));
    each_close(list, from, to, [&out](double close) { out.push_back(close); });
    return out;
}

std::vector<Hlc> read_hlc(PyObject* list, Py_ssize_t from, Py_ssize_t to) {
    std::vector<Hlc> out;
    out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(to - from, 0)));
    each_hlc(list, from, to, [&out](const Hlc& bar) { out.push_back(bar); });
    return out;
}

nb::dict result(std::initializer_list<std::pair<nb::handle, nb::object>> entries) {
    nb::dict d;
    for (const auto& [key, value] : entries) {
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    return d;
}

}  // namespace velkor::indicators
