// Type slots a product type may take over, for reads on its hottest path.
//
//   // cache[key] reads cache.cacheMem[key] without looking __getitem__ up and calling it
//   vk::subscript_reads_attribute<"cacheMem">(cls);
//
// The slot keeps what `__getitem__` does (which stays, for explicit calls): the caller takes the
// slot only while the type's `__getitem__` is the one the slot stands for.
#pragma once

#include <nanobind/nanobind.h>

#include "vk/py.hpp"

namespace vk {
namespace nb = nanobind;

namespace detail {

// self.<Name>[key]: a dict read in place, any other mapping through its own subscript (a
// miss raises the mapping's own KeyError).
template <Literal Name>
PyObject* attribute_subscript(PyObject* self, PyObject* key) {
    using namespace vk::literals;
    PyObject* map = PyObject_GetAttr(self, operator""_id < Name>().ptr());
    if (map == nullptr) return nullptr;
    PyObject* found = nullptr;
    if (PyDict_CheckExact(map) && PyDict_GetItemRef(map, key, &found) < 0) {
        Py_DECREF(map);
        return nullptr;
    }
    if (found == nullptr) found = PyObject_GetItem(map, key);
    Py_DECREF(map);
    return found;
}

}  // namespace detail

// Gives the heap type `cls` a subscript slot that answers `obj[key]` with `obj.<Name>[key]`.
// False (and nothing changed) when `cls` is no heap type with mapping slots.
template <detail::Literal Name>
bool subscript_reads_attribute(nb::handle cls) {
    using namespace vk::literals;
    operator""_id < Name>();  // made now: the slot cannot fail to make it
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || type->tp_as_mapping == nullptr) return false;
    type->tp_as_mapping->mp_subscript = &detail::attribute_subscript<Name>;
    PyType_Modified(type);
    return true;
}

}  // namespace vk
