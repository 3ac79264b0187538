// The `Bar` record of velkor.frisolet as C++ sees it, so that modules reading many bars (the
// indicator formulas) take the five doubles straight from the object:
//
//   PyTypeObject* type = velkor::bar_type();
//   if (const velkor::Bar* bar = velkor::native_bar(item, type)) total += bar->close;
//   else /* any other object: read its attributes */;
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <vk/py.hpp>

namespace velkor {

// One price bar: the start of its window in seconds, then its first, highest, lowest and last price.
struct Bar {
    double timestamp;
    double open;
    double high;
    double low;
    double close;
};

// The Python type velkor.frisolet.Bar (the module is imported on first use).
inline PyTypeObject* bar_type() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(
        nanobind::object(vk::import("velkor.frisolet").attr("Bar")).release().ptr());
    return type;
}

// The fields of `item` when it is exactly a constructed Bar (a subclass may redefine a field as
// a property, so it is read like any object); nullptr otherwise.
inline const Bar* native_bar(PyObject* item, PyTypeObject* type) {
    if (Py_TYPE(item) != type || !nanobind::inst_ready(item)) return nullptr;
    return nanobind::inst_ptr<Bar>(item);
}

}  // namespace velkor
