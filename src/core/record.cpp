// Record types: a class made with the metaclass its bases call for, filled with fields
// and C++ methods, and turned into a dataclass by build().
#include <Python.h>

#include "vk/error.hpp"
#include "vk/py.hpp"
#include "vk/record.hpp"

namespace vk {

Record::Record(nb::handle module, const char* name, std::initializer_list<nb::handle> bases)
    : Record(module, name, std::vector<nb::handle>(bases)) {}

Record::Record(nb::handle module, const char* name, const std::vector<nb::handle>& bases,
               const char* qualname)
    : module_(nb::borrow(module)), name_(name) {
    nb::list base_list;
    for (nb::handle b : bases) base_list.append(b);
    nb::tuple base_tuple = nb::tuple(base_list);
    // types.prepare_class picks the most derived metaclass (ABCMeta and the like).
    nb::tuple prepared = nb::borrow<nb::tuple>(vk::import("types").attr("prepare_class")(name, base_tuple));
    nb::handle meta = prepared[0];
    nb::dict ns = nb::borrow<nb::dict>(prepared[1]);
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = nb::str(qualname ? qualname : name);
    ns["__annotations__"] = annotations_;
    ns["__doc__"] = nb::none();
    cls_ = meta(name, base_tuple, ns);
}

Record& Record::doc(const char* text) {
    cls_.attr("__doc__") = nb::str(text);
    return *this;
}

void Record::set(const char* name, nb::handle value) {
    nb::setattr(cls_, name, value);
}

void Record::add_field(const char* name, nb::handle field_obj, const FieldOpts& opts) {
    annotations_[name] = opts.annotation.is_valid() ? opts.annotation : vk::builtin("object");
    if (field_obj.is_valid()) {
        set(name, field_obj);
    } else if (nb::hasattr(cls_, name) &&
               PyDict_Contains(nb::getattr(cls_, "__dict__").ptr(), nb::str(name).ptr()) == 1) {
        nb::delattr(cls_, name);
    }
}

Record& Record::order_fields(std::initializer_list<const char*> names) {
    // The class holds this very dict as its __annotations__: reorder it in place.
    const nb::dict before = nb::borrow<nb::dict>(annotations_.attr("copy")());
    annotations_.clear();
    for (const char* name : names) {
        if (!before.contains(name)) vk::raise(PyExc_ValueError, "{} has no field '{}' to order", name_, name);
        annotations_[name] = before[name];
    }
    for (auto [name, annotation] : before) {
        if (!annotations_.contains(name)) annotations_[name] = annotation;
    }
    return *this;
}

namespace {

nb::object field_of(nb::kwargs kwargs, const FieldOpts& opts) {
    kwargs["init"] = nb::bool_(opts.init);
    kwargs["repr"] = nb::bool_(opts.repr);
    kwargs["compare"] = nb::bool_(opts.compare);
    if (opts.kw_only) kwargs["kw_only"] = nb::bool_(*opts.kw_only);
    return vk::import("dataclasses").attr("field")(**kwargs);
}

bool plain(const FieldOpts& opts) {
    return opts.init && opts.repr && opts.compare && !opts.kw_only;
}

}  // namespace

Record& Record::field(const char* name, FieldOpts opts) {
    add_field(name, plain(opts) ? nb::handle() : field_of(nb::kwargs(), opts), opts);
    return *this;
}

Record& Record::field(const char* name, nb::handle default_value, FieldOpts opts) {
    if (plain(opts)) {
        add_field(name, default_value, opts);
    } else {
        nb::kwargs kw;
        kw["default"] = default_value;
        add_field(name, field_of(kw, opts), opts);
    }
    return *this;
}

Record& Record::field_factory(const char* name, nb::handle factory, FieldOpts opts) {
    nb::kwargs kw;
    kw["default_factory"] = factory;
    add_field(name, field_of(kw, opts), opts);
    return *this;
}

Record& Record::classattr(const char* name, nb::handle value) {
    set(name, value);
    return *this;
}

Record& Record::option(const char* name, nb::handle value) {
    options_[name] = value;
    return *this;
}

nb::object Record::wrap_static(nb::handle fn) {
    return vk::builtin("staticmethod")(fn);
}
nb::object Record::wrap_class(nb::handle fn) {
    return vk::builtin("classmethod")(fn);
}

nb::object Record::make_property(nb::handle getter, nb::handle setter, const char* doc) {
    return vk::builtin("property")(getter, setter, nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
}

nb::object Record::build() {
    nb::object made =
        vk::import("dataclasses").attr("dataclass")(cls_, **nb::steal<nb::kwargs>(options_.release()));
    options_ = nb::dict();
    if (!made.is(cls_)) {
        // `slots=True` makes a new class. The methods were made in the first one, which their
        // functions name as their scope without holding it, so it must live on (records are
        // made once per module load).
        static PyObject* const kept = PyList_New(0);
        if (kept == nullptr || PyList_Append(kept, cls_.ptr()) != 0) throw nb::python_error();
    }
    nb::setattr(module_, name_.c_str(), made);
    cls_ = made;
    return made;
}

}  // namespace vk
