// The parts of velkor.frisolet, each bound by its own file, and what they share.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

namespace velkor::frisolet {

void bind_bar(nanobind::module_& m);
void bind_aggregator(nanobind::module_& m);
void bind_rsi(nanobind::module_& m);
void bind_atr(nanobind::module_& m);
void bind_nine_turn(nanobind::module_& m);

// The instance __dict__ slot of a nanobind object made with nb::dynamic_attr() (at the type's
// dict offset), for the types that traverse their own references.
inline PyObject** dict_slot(PyObject* self) {
    const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset) : nullptr;
}

}  // namespace velkor::frisolet
