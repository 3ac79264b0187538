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
// specialises, so reading `bar.close` from Python costs what a slotted record's read costs. The
// prices also keep their double beside the object (Price), for C++ to read.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include <vk/py.hpp>

namespace velkor {

// A price of a bar: the object Python sees in the field, and beside it the double it holds when
// it is a float set from C++. `known` is that float, held: while the field still holds it (the
// same address, which no other object can take while it lives) `number` is its value, read from
// the bar itself. A bar read this way is one object away, not two: on a long list of bars, one
// cache line less per field read. Python may assign anything to the field; the field then no
// longer holds `known`, and the value is read from the object it holds.
struct Price {
    nanobind::object value;
    nanobind::object known;
    double number = 0.0;

    Price() = default;
    explicit Price(nanobind::object v) { set(std::move(v)); }

    void set(nanobind::object v) {
        if (vk::is_exact<nanobind::float_>(v)) {
            known = v;
            number = vk::float_value(v);
        } else {
            known.reset();
        }
        value = std::move(v);
    }
};

// One price bar: the start of its window in seconds, then its first, highest, lowest and last
// price. The prices the formulas read come first, the close first of all, next to the object's
// header (its type, which each read checks): reading the close of a bar touches one cache line
// or two, never three.
struct Bar {
    Price close;
    Price high;
    Price low;
    nanobind::object timestamp;
    nanobind::object open;

    Bar(nanobind::object timestamp_, nanobind::object open_, nanobind::object high_, nanobind::object low_,
        nanobind::object close_)
        : close(std::move(close_)),
          high(std::move(high_)),
          low(std::move(low_)),
          timestamp(std::move(timestamp_)),
          open(std::move(open_)) {}
};
static_assert(std::is_standard_layout_v<Bar> && sizeof(nanobind::object) == sizeof(PyObject*));

// The double a field holds when it holds a float (false for anything else, or a deleted field).
inline bool as_double(const nanobind::object& field, double& out) {
    if (!field.is_valid() || !vk::is_exact<nanobind::float_>(field)) return false;
    out = vk::float_value(field);
    return true;
}

// The same for a price, from the bar itself while the field holds the float it was set to.
inline bool as_double(const Price& price, double& out) {
    const PyObject* const value = price.value.ptr();
    if (value == price.known.ptr() && value != nullptr) [[likely]] {
        out = price.number;
        return true;
    }
    return as_double(price.value, out);
}

// Whether each price still holds the float it was set to, the prices taken together: one test
// for a bar's fields, not one for each (a deleted field, or a bar whose __init__ never ran, holds
// none). Never true wrongly; as_double answers for the rest.
template <typename... Prices>
inline bool all_known(const Prices&... prices) {
    const auto bits = [](const nanobind::object& field) {
        return reinterpret_cast<std::uintptr_t>(field.ptr());
    };
    return ((bits(prices.value) ^ bits(prices.known)) | ...) == 0 && (bits(prices.known) & ...) != 0;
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
