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
#include <type_traits>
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

// The same, by an interned name, for paths that run on every tick.
inline std::optional<nb::object> optional_attr(nb::handle object, nb::handle name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &value) < 0) throw nb::python_error();
    if (value == nullptr) return std::nullopt;
    return nb::steal(value);
}

// True when `method` is `function` bound to an instance (a bound method object of it).
inline bool is_bound_method_of(nb::handle method, nb::handle function) {
    return PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == function.ptr();
}

// time.monotonic(), read without calling through the interpreter.
inline double monotonic_seconds() {
    PyTime_t now = 0;
    if (PyTime_Monotonic(&now) < 0) throw nb::python_error();
    return PyTime_AsSecondsDouble(now);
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

// map.pop(key, None): a dict's own removal, without the method call; any other mapping's pop().
inline nb::object map_pop(nb::handle map, nb::handle key) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_Pop(map.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
        return value == nullptr ? nb::none() : nb::steal(value);
    }
    return map.attr("pop")(key, nb::none());
}

// map.get(key, default): the same, with `default` for a missing key.
inline nb::object map_get(nb::handle map, nb::handle key, nb::handle default_value) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(map.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
        return value == nullptr ? nb::borrow(default_value) : nb::steal(value);
    }
    return map.attr("get")(key, default_value);
}

// The value a dict (or dict subclass) holds under `key`, read by dict's own look-up (no
// __missing__, no overridden __getitem__); nothing when it holds none. Errors of the key's
// hash or comparison pass.
inline std::optional<nb::object> dict_find(nb::handle dict, nb::handle key) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
    if (value == nullptr) return std::nullopt;
    return nb::steal(value);
}

// Whether `value` is exactly the built-in type T (nb::str, nb::bytes, nb::int_, nb::float_,
// nb::tuple, nb::list or nb::dict), a subclass not counting; a pointer comparison.
template <typename T>
bool is_exact(nb::handle value) noexcept {
    PyObject* const v = value.ptr();
    if constexpr (std::is_same_v<T, nb::str>)
        return PyUnicode_CheckExact(v);
    else if constexpr (std::is_same_v<T, nb::bytes>)
        return PyBytes_CheckExact(v);
    else if constexpr (std::is_same_v<T, nb::int_>)
        return PyLong_CheckExact(v);
    else if constexpr (std::is_same_v<T, nb::float_>)
        return PyFloat_CheckExact(v);
    else if constexpr (std::is_same_v<T, nb::tuple>)
        return PyTuple_CheckExact(v);
    else if constexpr (std::is_same_v<T, nb::list>)
        return PyList_CheckExact(v);
    else if constexpr (std::is_same_v<T, nb::dict>)
        return PyDict_CheckExact(v);
    else
        static_assert(sizeof(T) == 0, "vk::is_exact: no built-in type");
}

// `a == b` as the operator answers it, asked of the operands themselves: unlike nanobind's
// equal() (and `in`), an object is not taken as equal to itself, so a NaN is equal to nothing.
inline bool equals(nb::handle a, nb::handle b) {
    const nb::object answer = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!answer.is_valid()) throw nb::python_error();
    return truthy(answer);
}

// The value of a float (`value` must be one: check with nb::isinstance<nb::float_> first).
inline double float_value(nb::handle value) noexcept {
    return PyFloat_AS_DOUBLE(value.ptr());
}

// A number as a double, as the interpreter converts one for C (a float's value, else
// __float__, else __index__); its TypeError for anything else (a str is not parsed).
inline double double_of(nb::handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// An int (or an object with __index__) as a long long; the interpreter's OverflowError when it
// does not fit, its TypeError for anything else.
inline long long long_long_of(nb::handle integer) {
    const long long v = PyLong_AsLongLong(integer.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// The same, or nothing when it does not fit in a long long (other errors pass).
inline std::optional<long long> long_long_or_nothing(nb::handle integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return std::nullopt;
    return v;
}

// A tuple of a known size filled in place, for rows built on a hot path:
//   vk::TupleBuilder row(n);
//   for (std::size_t i = 0; i < n; ++i) row.set(i, value_of(i));
//   return std::move(row).take();
// Set every item once before taking it; dropping a half-filled builder is safe.
class TupleBuilder {
  public:
    explicit TupleBuilder(std::size_t size)
        : tuple_(nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(size)))) {
        if (!tuple_.is_valid()) throw nb::python_error();
    }
    void set(std::size_t index, nb::object item) noexcept {
        PyTuple_SET_ITEM(tuple_.ptr(), static_cast<Py_ssize_t>(index), item.release().ptr());
    }
    nb::tuple take() && { return std::move(tuple_); }

  private:
    nb::tuple tuple_;
};

// The items of a list or tuple, read in place; any other iterable is copied into a list once
// (the interpreter's PySequence_Fast). Nothing when `value` cannot be iterated (the error is
// cleared). Python code that runs meanwhile must not resize a list being read.
class FastItems {
  public:
    static std::optional<FastItems> of(nb::handle value) {
        PyObject* items = PySequence_Fast(value.ptr(), "");
        if (items == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return FastItems(nb::steal(items));
    }
    std::size_t size() const noexcept {
        return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items_.ptr()));
    }
    nb::handle operator[](std::size_t index) const noexcept {
        return PySequence_Fast_ITEMS(items_.ptr())[index];
    }

  private:
    explicit FastItems(nb::object items) : items_(std::move(items)) {}
    nb::object items_;
};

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
