// `Bar`: one price bar, a plain mutable record of five doubles.
//
// A native class so that the aggregator and the formulas touch C++ fields, yet it behaves as
// the dataclass it stands for: built by position or name, field-wise ==, unhashable, no
// ordering, a __dict__ (no slots), the dataclass field table (fields(), asdict(), replace()),
// and pickled by reference.
#include <Python.h>

#include <string>

#include <vk/vk.hpp>

#include "velkor/frisolet/bar.hpp"
#include "velkor/frisolet/frisolet.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::frisolet {
namespace {

const Bar& fields_of(nb::handle self) {
    return *nb::inst_ptr<Bar>(self);
}

nb::object equal(nb::handle self, nb::handle other) {
    // As a dataclass compares: only with an object of exactly the same class.
    if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr()) || !nb::inst_ready(other)) {
        return nb::borrow(Py_NotImplemented);
    }
    if (self.is(other)) return nb::bool_(true);
    const Bar& a = fields_of(self);
    const Bar& b = fields_of(other);
    return nb::bool_(a.timestamp == b.timestamp && a.open == b.open && a.high == b.high && a.low == b.low &&
                     a.close == b.close);
}

nb::object not_equal(nb::handle self, nb::handle other) {
    nb::object answer = equal(self, other);
    if (answer.is(Py_NotImplemented)) return answer;
    return nb::bool_(!nb::cast<bool>(answer));
}

std::string repr(nb::handle self) {
    const Bar& b = fields_of(self);
    return vk::format("{}(timestamp={}, open={}, high={}, low={}, close={})",
                      self.type().attr("__qualname__"), b.timestamp, b.open, b.high, b.low, b.close);
}

// (class, the five fields, the instance __dict__ when it holds anything): pickling and copy.
nb::object reduce(nb::handle self) {
    const Bar& b = fields_of(self);
    nb::object args = nb::make_tuple(b.timestamp, b.open, b.high, b.low, b.close);
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    nb::object state = (!dict.is_none() && nb::len(dict) > 0) ? dict : nb::none();
    return nb::make_tuple(self.type(), args, state);
}

// The dataclass description of the five fields, taken from a dataclass of the same shape, so
// that dataclasses.fields/asdict/replace and copy.replace treat Bar as the record it is.
void adopt_dataclass_table(nb::handle cls) {
    const nb::handle dataclasses = vk::import("dataclasses");
    nb::list spec;
    for (const char* name : {"timestamp", "open", "high", "low", "close"}) {
        spec.append(nb::make_tuple(name, vk::builtin("float")));
    }
    const nb::object shape = dataclasses.attr("make_dataclass")("Bar", spec);
    for (const char* name : {"__dataclass_fields__", "__dataclass_params__", "__match_args__",
                             "__annotations__", "__replace__"}) {
        if (nb::hasattr(shape, name)) nb::setattr(cls, name, shape.attr(name));
    }
}

}  // namespace

void bind_bar(nb::module_& m) {
    nb::class_<Bar> cls(m, "Bar", nb::dynamic_attr(), nb::is_weak_referenceable(),
                        "One price bar: the start of its time window in seconds (`timestamp`) and the\n"
                        "first, highest, lowest and last price of the window (`open`, `high`, `low`,\n"
                        "`close`). Every field is a float and may be replaced.");
    cls.def(
           "__init__",
           [](Bar* self, nb::handle timestamp, nb::handle open, nb::handle high, nb::handle low,
              nb::handle close) {
               new (self) Bar{vk::expect_double(timestamp, "Bar", "timestamp"),
                              vk::expect_double(open, "Bar", "open"), vk::expect_double(high, "Bar", "high"),
                              vk::expect_double(low, "Bar", "low"), vk::expect_double(close, "Bar", "close")};
           },
           "timestamp"_a.none(), "open"_a.none(), "high"_a.none(), "low"_a.none(), "close"_a.none())
        .def_rw("timestamp", &Bar::timestamp, "Start of the bar's time window, in seconds.")
        .def_rw("open", &Bar::open, "First price of the window.")
        .def_rw("high", &Bar::high, "Highest price of the window.")
        .def_rw("low", &Bar::low, "Lowest price of the window.")
        .def_rw("close", &Bar::close, "Last price of the window.")
        .def("__eq__", &equal, nb::is_operator())
        .def("__ne__", &not_equal, nb::is_operator())
        .def("__repr__", &repr)
        .def("__reduce__", &reduce);
    // Equal by value and mutable: unhashable, as the dataclass is.
    cls.attr("__hash__") = nb::none();
    adopt_dataclass_table(cls);
}

}  // namespace velkor::frisolet
