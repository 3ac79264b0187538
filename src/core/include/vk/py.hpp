// Reaching Python from C++: cached imports and attribute paths.
//
// Anything a test may substitute (clocks, outside packages) is looked up at call time:
// `vk::attr_path("time.time")()` reads `time.time` afresh on every call. The module part of
// a path is found once; only the attributes after it are read per call. A hot call site
// keeps its own `static const vk::AttrPath clock("time.monotonic");` and skips the text.
// What tests never substitute (types, standard functions) is found once and kept:
// `vk::cached("decimal.Decimal")`. A module's own globals are read at call time:
// `vk::module_global("TIMEOUT")`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

namespace vk {
namespace nb = nanobind;

namespace detail {

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {  // NOLINT: implicit on purpose
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// An interned str for `text`, kept for the life of the process.
VK_API PyObject* intern(const char* text);

}  // namespace detail

namespace literals {

// "name"_id: the interned attribute name, made at the first use of the call site and kept,
// so that a hot method reads `self.attr("cacheMem"_id)` without building a string per call.
template <detail::Literal L>
nb::handle operator""_id() {
    static PyObject* const name = detail::intern(L.text);
    return name;
}

}  // namespace literals

// import(name): the module, imported once and kept (the interpreter keeps it anyway).
VK_API nb::handle import(const char* name);

// A dotted path "module.attr.attr": the longest importable prefix is the module, imported
// at the first look-up and kept; the attributes are read at every look-up, through names
// made once. Use under the interpreter lock.
class VK_API AttrPath {
  public:
    explicit AttrPath(std::string_view dotted);
    AttrPath(const AttrPath&) = delete;
    AttrPath& operator=(const AttrPath&) = delete;

    // The object at the path now.
    nb::object get() const;

    template <typename... Args>
    nb::object operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }

  private:
    void resolve() const;

    std::string dotted_;
    // Kept for the life of the process, as imported modules are.
    mutable PyObject* module_ = nullptr;
    mutable std::vector<PyObject*> names_;
};

// The object at a dotted path "module.attr.attr", looked up now (the module part found once).
VK_API nb::object attr_path(std::string_view dotted);

// The object at a dotted path, looked up at the first call and kept for the process.
VK_API nb::handle cached(std::string_view dotted);

// builtins.<name>
VK_API nb::handle builtin(const char* name);

// True while the interpreter is shutting down (skip work in destructors then).
VK_API bool finalizing() noexcept;

// `key in container`, as the interpreter answers it (any container, its own __contains__).
inline bool contains(nb::handle container, nb::handle key) {
    const int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// bool(value), as the interpreter answers it.
inline bool truthy(nb::handle value) {
    const int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) throw nb::python_error();
    return answer == 1;
}

// getattr(object, name) when the object has it; nothing when it lacks it (other errors pass).
inline std::optional<nb::object> optional_attr(nb::handle object, const char* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(object.ptr(), name, &value) < 0) throw nb::python_error();
    if (value == nullptr) return std::nullopt;
    return nb::steal(value);
}

// map.get(key): a dict's own look-up, without the method call; any other mapping's get().
inline nb::object map_get(nb::handle map, nb::handle key) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(map.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
        return value == nullptr ? nb::none() : nb::steal(value);
    }
    return map.attr("get")(key);
}

// dict[key] when the dict (or a subclass) holds the key, nothing when it does not: the dict's own
// look-up, which tells a missing key from a None value (an error of the key's hash passes).
inline std::optional<nb::object> dict_item(nb::handle dict, nb::handle key) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
    if (value == nullptr) return std::nullopt;
    return nb::steal(value);
}

// The object's own attribute dictionary, made at the first use, as attribute look-up finds it:
// for state a type keeps on an instance beside its declared fields.
inline nb::dict instance_dict(nb::handle object) {
    PyObject* dict = PyObject_GenericGetDict(object.ptr(), nullptr);
    if (dict == nullptr) throw nb::python_error();
    return nb::steal<nb::dict>(dict);
}

// map.pop(key, None): a dict's own removal, without the method call; any other mapping's pop().
inline nb::object map_pop(nb::handle map, nb::handle key) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_Pop(map.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
        return value == nullptr ? nb::none() : nb::steal(value);
    }
    return map.attr("pop")(key, nb::none());
}

// float(value) as a double, as the interpreter converts it (its TypeError or OverflowError passes).
inline double float_value(nb::handle value) {
    const double converted = PyFloat_AsDouble(value.ptr());
    if (converted == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return converted;
}

// int(text) or int(number), or nothing where int() raises ValueError (other errors pass).
inline std::optional<nb::int_> int_or_nothing(nb::handle value) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (number != nullptr) return nb::steal<nb::int_>(number);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
}

#ifndef VK_MODULE_NAME
#define VK_MODULE_NAME "velkor"
#endif

// The global `name` of the calling module (or of `module`), read now, as a Python function
// reads its module's globals: a test that sets `module.NAME` is seen by the next call. The
// module is the one sys.modules holds now (imported first when it is not there).
VK_API nb::object module_global(const char* name, const char* module = VK_MODULE_NAME);

}  // namespace vk
