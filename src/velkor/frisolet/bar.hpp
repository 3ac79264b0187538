// The `Bar` record of velkor.frisolet as C++ sees it, so that modules reading many bars (the
// indicator formulas) take the five doubles straight from the object:
//
//   const velkor::BarLayout& layout = velkor::bar_layout();
//   if (const velkor::Bar* bar = velkor::native_bar(item, layout)) total += bar->close;
//   else /* any other object: read its attributes */;
#pragma once

#include <Python.h>

#include <cstddef>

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

// nanobind keeps the C++ value inline, right after its instance header, in every instance it
// makes of the type; with an alignment no larger than a pointer's that place is the same for
// all of them. It is measured once on a probe instance.
static_assert(alignof(Bar) <= alignof(void*));

inline std::ptrdiff_t measure_bar_offset(nanobind::handle type) {
    const nanobind::object probe = type(0.0, 0.0, 0.0, 0.0, 0.0);
    return reinterpret_cast<char*>(nanobind::inst_ptr<Bar>(probe)) - reinterpret_cast<char*>(probe.ptr());
}

struct BarLayout {
    PyTypeObject* type;     // velkor.frisolet.Bar
    std::ptrdiff_t offset;  // of the Bar inside the object
};

// The layout of velkor.frisolet.Bar (the module is imported on first use).
inline const BarLayout& bar_layout() {
    static const BarLayout layout = [] {
        const nanobind::handle type = nanobind::object(vk::import("velkor.frisolet").attr("Bar")).release();
        return BarLayout{reinterpret_cast<PyTypeObject*>(type.ptr()), measure_bar_offset(type)};
    }();
    return layout;
}

// The fields of `item` when it is exactly a constructed Bar (a subclass may redefine a field as
// a property, so it is read like any object); nullptr otherwise. Runs no Python code.
inline const Bar* native_bar(PyObject* item, const BarLayout& layout) {
    if (Py_TYPE(item) != layout.type || !nanobind::inst_ready(item)) return nullptr;
    return reinterpret_cast<const Bar*>(reinterpret_cast<const char*>(item) + layout.offset);
}

}  // namespace velkor
