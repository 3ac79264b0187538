// Argument rules, bar reading and result maps shared by the formulas.
#include "velkor/formulas/indicators/common.hpp"

#include <vk/vk.hpp>

#include "velkor/frisolet/bar.hpp"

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

double field(PyObject* item, nb::handle name) {
    const nb::object value = nb::steal(PyObject_GetAttr(item, name.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    const double converted = PyFloat_AsDouble(value.ptr());
    if (converted == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return converted;
}

// Reads [from, to) with `of_bar` for a Bar and `of_object` for anything else.
template <typename Value, typename OfBar, typename OfObject>
std::vector<Value> read_range(PyObject* list, Py_ssize_t from, Py_ssize_t to, OfBar of_bar,
                              OfObject of_object) {
    std::vector<Value> out;
    if (to <= from) return out;
    out.reserve(static_cast<std::size_t>(to - from));
    PyTypeObject* const type = velkor::bar_type();
    for (Py_ssize_t i = from; i < to; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (const Bar* bar = native_bar(item, type)) {
            out.push_back(of_bar(*bar));
            continue;
        }
        // An attribute may run Python code that changes the list: read the rest from a copy
        // that holds its own references.
        const nb::object rest = nb::steal(PyList_GetSlice(list, i, to));
        if (!rest.is_valid()) throw nb::python_error();
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(rest.ptr()); ++j) {
            PyObject* other = PyList_GET_ITEM(rest.ptr(), j);
            const Bar* native = native_bar(other, type);
            out.push_back(native != nullptr ? of_bar(*native) : of_object(other));
        }
        break;
    }
    return out;
}

}  // namespace

void init_keys() {
    keys = Keys{interned("value"),  interned("macd"),  interned("signal"),    interned("histogram"),
                interned("upper"),  interned("lower"), interned("bandwidth"), interned("k"),
                interned("d"),      interned("j"),     interned("direction"), interned("completed"),
                interned("series"), interned("count"), interned("buy"),       interned("sell")};
    field_names = FieldNames{interned("high"), interned("low"), interned("close")};
    velkor::bar_type();  // imports velkor.frisolet now, so a failure fails this module's import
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

std::vector<double> read_closes(PyObject* list, Py_ssize_t from, Py_ssize_t to) {
    return read_range<double>(
        list, from, to, [](const Bar& bar) { return bar.close; },
        [](PyObject* item) { return field(item, field_names.close); });
}

std::vector<Hlc> read_hlc(PyObject* list, Py_ssize_t from, Py_ssize_t to) {
    return read_range<Hlc>(
        list, from, to, [](const Bar& bar) { return Hlc{bar.high, bar.low, bar.close}; },
        [](PyObject* item) {
            const double high = field(item, field_names.high);
            const double low = field(item, field_names.low);
            return Hlc{high, low, field(item, field_names.close)};
        });
}

nb::dict result(std::initializer_list<std::pair<nb::handle, nb::object>> entries) {
    nb::dict d;
    for (const auto& [key, value] : entries) {
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    return d;
}

}  // namespace velkor::indicators
