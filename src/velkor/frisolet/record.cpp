// The dataclass face of the live indicators (see record.hpp).
#include "velkor/frisolet/record.hpp"

#include <cstddef>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::frisolet {
namespace {

// Gives a native class the behaviour of a dataclass, driven by a table of its fields.
// `adopt_record` installs the special methods on the class, and each reads its fields by name
// through Python's attribute access, so properties and plain members are treated alike. This
// helper collects the values in table order for `equal`; `reduce` and `set_state` are the two
// halves of copying and pickling. The dataclass table itself is borrowed from a class made for
// that purpose alone.
nb::object field_values(nb::handle self, std::span<const RecordField> fields) {
    vk::TupleBuilder values(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) values.set(i, nb::getattr(self, fields[i].name));
    return std::move(values).take();
}

// Name(field=repr, ...) with the class's qualified name, as a dataclass shows itself; a record
// that holds itself shows "..." there.
nb::object repr(nb::handle self, std::span<const RecordField> fields) {
    const vk::ReprGuard guard(self);
    if (!guard.entered()) return nb::str("...");
    // Taken from the object's own type, so a subclass shows its own name. A fresh live record
    // begins `RSILive(length=14, rsi=RSI(length=14, prevClose=0.0`.
    std::string text = vk::str(nb::handle(self.type()).attr("__qualname__")) + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ", ";
        text += fields[i].name;
        text += "=";
        text += vk::str(nb::repr(nb::getattr(self, fields[i].name)));
    }
    return nb::str((text + ")").c_str());
}

nb::object equal(nb::handle self, nb::handle other, std::span<const RecordField> fields) {
    // NotImplemented lets Python ask the other operand before it falls back to identity. An
    // instance whose constructor never ran has no field values to read, hence the second test.
    if (!vk::has_type(other, self.type()) || !nb::inst_ready(other)) {
        return vk::not_implemented();
    }
    // Needed for more than speed: native double fields become new float objects at each read, so a
    // record holding a NaN would otherwise differ from itself.
    if (self.is(other)) return nb::bool_(true);
    return nb::bool_(field_values(self, fields).equal(field_values(other, fields)));
}

// (class, constructor arguments, the made fields and any added attribute): copied and pickled
// by value, the class by reference.
nb::object reduce(nb::handle self, std::span<const RecordField> fields) {
    // An `RSILive` of period 14 gives the arguments (14,) and the state {"rsi": its RSI}; an `RSI`
    // gives six arguments and, without added attributes, no state.
    nb::list args;
    nb::dict state;
    for (const RecordField& f : fields) {
        nb::object value = nb::getattr(self, f.name);
        if (f.init)
            args.append(value);
        else
            state[f.name] = value;
    }
    // A class without dynamic attributes has no `__dict__`, and the None default covers it.
    if (nb::object extra = nb::getattr(self, "__dict__", nb::none()); !extra.is_none()) state.update(extra);
    return nb::make_tuple(self.type(), nb::tuple(args), nb::len(state) ? nb::object(state) : nb::none());
}

// Runs on an object the constructor has just made, and replaces what it created, such as an empty
// deque, through the property setters.
void set_state(nb::handle self, nb::handle state) {
    for (auto [name, value] : nb::borrow<nb::dict>(state)) nb::setattr(self, name, value);
}

// The field table of a dataclass of the same shape, so that the dataclasses functions treat
// the class as the record it is.
void adopt_dataclass_table(nb::handle cls, std::span<const RecordField> fields, nb::handle defaults) {
    const nb::handle dataclasses = vk::import("dataclasses");
    nb::list spec;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Each field gets a default, since a dataclass refuses a parameter without one after a
        // parameter that has one.
        const nb::object field = dataclasses.attr("field")("default"_a = defaults[nb::int_(i)],
                                                           "init"_a = nb::bool_(fields[i].init));
        spec.append(nb::make_tuple(fields[i].name, vk::attr_path(fields[i].type), field));
    }
    const nb::object shape =
        dataclasses.attr("make_dataclass")(cls.attr("__name__"), spec, "eq"_a = false, "repr"_a = false);
    for (const char* name : {"__dataclass_fields__", "__dataclass_params__", "__match_args__",
                             "__annotations__", "__replace__"}) {
        // Not every interpreter's dataclass has all of these names, `__replace__` for one, so a
        // missing one is skipped.
        if (nb::hasattr(shape, name)) nb::setattr(cls, name, shape.attr(name));
    }
}

}  // namespace

void adopt_record(nb::handle cls, std::span<const RecordField> fields, nb::handle defaults) {
    nb::setattr(cls, "__repr__",
                nb::cpp_function([fields](nb::handle self) { return repr(self, fields); }, nb::is_method(),
                                 nb::name("__repr__"), nb::scope(cls), nb::sig("def __repr__(self) -> str")));
    nb::setattr(
        cls, "__eq__",
        nb::cpp_function([fields](nb::handle self, nb::handle other) { return equal(self, other, fields); },
                         nb::is_method(), nb::is_operator(), nb::name("__eq__"), nb::scope(cls),
                         nb::sig("def __eq__(self, other: object, /) -> bool")));
    nb::setattr(cls, "__ne__",
                nb::cpp_function(
                    [fields](nb::handle self, nb::handle other) {
                        // NotImplemented must be passed on as it is: it is not a bool, so the cast
                        // below could not negate it.
                        nb::object answer = equal(self, other, fields);
                        if (vk::is_not_implemented(answer)) return answer;
                        return nb::object(nb::bool_(!nb::cast<bool>(answer)));
                    },
                    nb::is_method(), nb::is_operator(), nb::name("__ne__"), nb::scope(cls),
                    nb::sig("def __ne__(self, other: object, /) -> bool")));
    // `copy` and `pickle` both reach this through the inherited `__reduce_ex__`, which defers to
    // an overridden `__reduce__`.
    nb::setattr(cls, "__reduce__",
                nb::cpp_function([fields](nb::handle self) { return reduce(self, fields); }, nb::is_method(),
                                 nb::name("__reduce__"), nb::scope(cls)));
    nb::setattr(cls, "__setstate__",
                nb::cpp_function(&set_state, nb::is_method(), nb::name("__setstate__"), nb::scope(cls)));
    // Equal by value and mutable: unhashable, as the dataclass is.
    nb::setattr(cls, "__hash__", nb::none());
    adopt_dataclass_table(cls, fields, defaults);
}

}  // namespace velkor::frisolet
