// Cycle-collector slots for a nanobind class whose C++ object holds Python references.
//
//   struct Aggregator { nb::object current_bar, last_bar, history; ... };
//   constexpr auto kAggregatorReferences = [](auto& a, auto&& each) {
//       each(a.current_bar);
//       each(a.last_bar);
//       each(a.history);
//   };
//   nb::class_<Aggregator>(m, "BarAggregator", nb::type_slots(vk::gc_slots<Aggregator,
//   kAggregatorReferences>()),
//                          nb::dynamic_attr(), ...);
//
// Traversal visits the type (a heap type), the instance dict of a class made with
// nb::dynamic_attr(), and every listed reference of a constructed instance. Clearing empties the
// dict and sets each listed reference to `Cleared()` (None by default), so the object stays
// usable whatever order the collector clears a cycle in; a member whose methods need another kind
// of value passes its own (`[] { return nb::dict(); }`).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

namespace vk {
namespace nb = nanobind;

namespace detail {

inline nb::object cleared_to_none() {
    return nb::none();
}

// The instance __dict__ slot of an object whose type keeps one at a fixed offset.
inline PyObject** instance_dict_slot(PyObject* self) noexcept {
    const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset) : nullptr;
}

template <typename T, auto References>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (PyObject** dict = instance_dict_slot(self); dict != nullptr) Py_VISIT(*dict);
    if (!nb::inst_ready(self)) return 0;
    int failed = 0;
    References(*nb::inst_ptr<T>(self), [&](const nb::object& reference) {
        if (failed == 0 && reference.is_valid()) failed = visit(reference.ptr(), arg);
    });
    return failed;
}

template <typename T, auto References, auto Cleared>
int gc_clear(PyObject* self) {
    if (PyObject** dict = instance_dict_slot(self); dict != nullptr) Py_CLEAR(*dict);
    if (!nb::inst_ready(self)) return 0;
    References(*nb::inst_ptr<T>(self), [](nb::object& reference) { reference = Cleared(); });
    return 0;
}

}  // namespace detail

// The traverse and clear slots of T, for nb::type_slots(...).
// A cleared reference that must hold nothing rather than None (links the type's own code checks).
inline nb::object cleared_to_nothing() {
    return nb::object();
}

template <typename T, auto References, auto Cleared = &detail::cleared_to_none>
PyType_Slot* gc_slots() {
    static PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(&detail::gc_traverse<T, References>)},
        {Py_tp_clear, reinterpret_cast<void*>(&detail::gc_clear<T, References, Cleared>)},
        {0, nullptr}};
    return slots;
}

}  // namespace vk
