// `Bar`: one price bar, a plain mutable record of five fields.
//
// A native class, so that the aggregator and the formulas reach the fields without a lookup,
// yet it behaves as the dataclass it stands for: built by position or name (each value made a
// float), field-wise ==, unhashable, no ordering, a __dict__ (no slots), the dataclass field
// table (fields(), asdict(), replace()), and pickled by reference.
#include <Python.h>

#include <cstddef>
#include <iterator>

#include <vk/vk.hpp>

#include "velkor/frisolet/bar.hpp"
#include "velkor/frisolet/frisolet.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::frisolet {
namespace {

constexpr const char* kNames[] = {"timestamp", "open", "high", "low", "close"};
// Where each field's object lies in the record (a price's, in its Price).
constexpr std::ptrdiff_t kOffsets[] = {
    offsetof(Bar, timestamp), offsetof(Bar, open), offsetof(Bar, high) + offsetof(Price, value),
    offsetof(Bar, low) + offsetof(Price, value), offsetof(Bar, close) + offsetof(Price, value)};

Bar& fields_of(nb::handle self) {
    return *nb::inst_ptr<Bar>(self);
}

const nb::object& field(const Bar& bar, std::size_t i) {
    return *reinterpret_cast<const nb::object*>(reinterpret_cast<const char*>(&bar) + kOffsets[i]);
}

// A field as the interpreter reads it: a deleted one raises AttributeError.
nb::object read(nb::handle self, std::size_t i) {
    const nb::object& value = field(fields_of(self), i);
    return value.is_valid() ? value : nb::getattr(self, kNames[i]);
}

nb::object as_float(nb::handle value, const char* name) {
    if (vk::is_exact<nb::float_>(value)) return nb::borrow(value);
    return nb::float_(vk::expect_double(value, "Bar", name));
}

// As a dataclass compares: the field tuples, with an object of exactly the same class only.
nb::object equal(nb::handle self, nb::handle other) {
    if (!vk::has_type(other, self.type()) || !nb::inst_ready(other)) {
        return vk::not_implemented();
    }
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (!read(self, i).equal(read(other, i))) return nb::bool_(false);
    }
    return nb::bool_(true);
}

nb::object not_equal(nb::handle self, nb::handle other) {
    nb::object answer = equal(self, other);
    if (vk::is_not_implemented(answer)) return answer;
    return nb::bool_(!nb::cast<bool>(answer));
}

nb::str repr(nb::handle self) {
    return nb::str("{}(timestamp={!r}, open={!r}, high={!r}, low={!r}, close={!r})")
        .format(self.type().attr("__qualname__"), read(self, 0), read(self, 1), read(self, 2), read(self, 3),
                read(self, 4));
}

// (class, the five fields, the instance __dict__ when it holds anything): pickling and copy.
nb::object reduce(nb::handle self) {
    nb::object args =
        nb::make_tuple(read(self, 0), read(self, 1), read(self, 2), read(self, 3), read(self, 4));
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    nb::object state = (!dict.is_none() && nb::len(dict) > 0) ? dict : nb::none();
    return nb::make_tuple(self.type(), args, state);
}

// The dataclass description of the five fields, taken from a dataclass of the same shape, so
// that dataclasses.fields/asdict/replace and copy.replace treat Bar as the record it is.
void adopt_dataclass_table(nb::handle cls) {
    const nb::handle dataclasses = vk::import("dataclasses");
    nb::list spec;
    for (const char* name : kNames) spec.append(nb::make_tuple(name, vk::builtin("float")));
    const nb::object shape = dataclasses.attr("make_dataclass")("Bar", spec);
    for (const char* name : {"__dataclass_fields__", "__dataclass_params__", "__match_args__",
                             "__annotations__", "__replace__"}) {
        if (nb::hasattr(shape, name)) nb::setattr(cls, name, shape.attr(name));
    }
}

// Field access from Python through member descriptors at the fields' place in the object,
// which the interpreter reads and writes as it does a slotted record's.
void install_field_members(nb::handle cls) {
    const std::ptrdiff_t base = measure_bar_offset(cls);
    if (base <= 0 || base + static_cast<std::ptrdiff_t>(sizeof(Bar)) > vk::instance_size(cls)) {
        vk::raise(PyExc_ImportError, "velkor.frisolet: unexpected layout of Bar instances");
    }
    static PyMemberDef members[] = {
        vk::object_member("timestamp", 0, "Start of the bar's time window, in seconds."),
        vk::object_member("open", 0, "First price of the window."),
        vk::object_member("high", 0, "Highest price of the window."),
        vk::object_member("low", 0, "Lowest price of the window."),
        vk::object_member("close", 0, "Last price of the window.")};
    for (std::size_t i = 0; i < std::size(members); ++i) members[i].offset = base + kOffsets[i];
    vk::add_members(cls, members);
}

// Fields may hold any object once Python assigns them, so they take part in collection; a
// cleared field reads 0.0, so a Bar the collector reaches first still reads as one. A price's
// `known` is only ever a float, which refers to nothing.
constexpr auto kReferences = [](auto& bar, auto&& each) {
    each(bar.timestamp);
    each(bar.open);
    each(bar.high.value);
    each(bar.low.value);
    each(bar.close.value);
};

nb::object cleared_field() {
    return nb::float_(0.0);
}

}  // namespace

void bind_bar(nb::module_& m) {
    nb::class_<Bar> cls(m, "Bar", nb::type_slots(vk::gc_slots<Bar, kReferences, &cleared_field>()),
                        nb::dynamic_attr(), nb::is_weak_referenceable(),
                        "One price bar: the start of its time window in seconds (`timestamp`) and the\n"
                        "first, highest, lowest and last price of the window (`open`, `high`, `low`,\n"
                        "`close`). Each is made a float, and each may be replaced.");
    cls.def(
           "__init__",
           [](Bar* self, nb::handle timestamp, nb::handle open, nb::handle high, nb::handle low,
              nb::handle close) {
               new (self) Bar(as_float(timestamp, "timestamp"), as_float(open, "open"),
                              as_float(high, "high"), as_float(low, "low"), as_float(close, "close"));
           },
           "timestamp"_a.none(), "open"_a.none(), "high"_a.none(), "low"_a.none(), "close"_a.none(),
           nb::sig("def __init__(self, timestamp: float, open: float, high: float, low: float, close: float) "
                   "-> None"))
        .def("__eq__", &equal, nb::is_operator(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def("__ne__", &not_equal, nb::is_operator(), nb::sig("def __ne__(self, other: object, /) -> bool"))
        .def("__repr__", &repr)
        .def("__reduce__", &reduce);
    // Equal by value and mutable: unhashable, as the dataclass is.
    cls.attr("__hash__") = nb::none();
    install_field_members(cls);
    adopt_dataclass_table(cls);
}

}  // namespace velkor::frisolet
