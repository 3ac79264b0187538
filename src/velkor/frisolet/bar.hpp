// The `Bar` record of velkor.frisolet as C++ sees it, so that modules reading many bars (the
// indicator formulas, the aggregator) take the fields straight from the object:
//
//   const velkor::BarLayout& layout = velkor::bar_layout();
//   double close;
//   if (const velkor::Bar* bar = velkor::native_bar(item, layout); bar && velkor::as_double(bar->close,
//   close))
//       total += close;
//   else /* read its attributes, as for any object */;
//
// Each field holds a Python object, as a dataclass field does: the constructor stores floats,
// and Python may assign anything. A slot of objects is what the interpreter's attribute cache
// specialises, so reading `bar.close` from Python costs what a slotted record's read costs.
#pragma once

#include <Python.h>

#include <cstddef>
#include <type_traits>

#include <nanobind/nanobind.h>

#include <vk/py.hpp>

namespace velkor {

// One price bar: the start of its window in seconds, then its first, highest, lowest and last price.
struct Bar {
    nanobind::object timestamp;
    nanobind::object open;
    nanobind::object high;
    nanobind::object low;
    nanobind::object close;
};
static_assert(std::is_standard_layout_v<Bar> && sizeof(nanobind::object) == sizeof(PyObject*));

// The double a field holds when it holds a float (false for anything else, or a deleted field).
inline bool as_double(const nanobind::object& field, double& out) {
    if (!field.is_valid() || !vk::is_exact<nanobind::float_>(field)) return false;
    out = vk::float_value(field);
    return true;
}

// nanobind keeps the C++ value inline, right after its instance header, in every instance it
// makes of the type; with an alignment no larger than a pointer's that place is the same for
// all of them. It is measured once on a probe instance.
static_assert(alignof(Bar) <= alignof(void*));

inline std::ptrdiff_t measure_bar_offset(nanobind::handle type) {
    const nanobind::object probe = type(0.0, 0.0, 0.0, 0.0, 0.0);
    return reinterpret_cast<char*>(nanobind::inst_ptr<Bar>(probe)) - reinterpret_cast<char*>(probe.ptr());
}

struct BarLayout {
    nanobind::handle type;  // velkor.frisolet.Bar
    std::ptrdiff_t offset;  // of the Bar inside the object
};

// The layout of velkor.frisolet.Bar (the module is imported on first use).
inline const BarLayout& bar_layout() {
    static const BarLayout layout = [] {
        const nanobind::handle type = nanobind::object(vk::import("velkor.frisolet").attr("Bar")).release();
        return BarLayout{type, measure_bar_offset(type)};
    }();
    return layout;
}

// The fields of `item` when it is exactly a Bar (a subclass may redefine a field as a property,
// so it is read like any object); nullptr otherwise. Runs no Python code. A Bar whose __init__
// never ran has its storage zeroed by the allocator: its fields are empty handles, which
// as_double refuses, so such a bar is read through its attributes (AttributeError).
inline const Bar* native_bar(PyObject* item, const BarLayout& layout) {
    if (!vk::has_type(item, layout.type)) return nullptr;
    return reinterpret_cast<const Bar*>(reinterpret_cast<const char*>(item) + layout.offset);
}

}  // namespace velkor
