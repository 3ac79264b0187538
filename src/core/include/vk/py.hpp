// Reaching Python from C++: imports and dotted paths, each found by its text once.
//
// A dotted path is a template argument, so each distinct path gets its own static, made at its
// first use: no look-up by text at run time, whatever the call site.
// - What tests may substitute (clocks, outside packages) is read at every call:
//   `vk::attr_path<"time.time">()()` reads `time.time` afresh. The module part of the path is
//   imported once; only the attributes after it are read per call.
// - What tests never substitute (types, standard functions) is found once and kept:
//   `vk::cached<"decimal.Decimal">()`.
// A path known only at run time (a table of names, a test's argument) goes by its text:
// `vk::attr_path(text)`, read now as the template form reads it. A module's own globals are read
// at call time: `vk::module_global("TIMEOUT")`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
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

namespace detail {

// A dotted path "module.attr.attr": the longest importable prefix is the module, imported at
// the first look-up and kept; the attributes are read at every look-up, through names made
// once. Use under the interpreter lock. Made by vk::attr_path, one per path.
class VK_API AttrPath {
  public:
    explicit AttrPath(std::string_view dotted);
    AttrPath(const AttrPath&) = delete;
    AttrPath& operator=(const AttrPath&) = delete;

    // The object at the path now.
    nb::object get() const;

  private:
    void resolve() const;

    std::string dotted_;
    // Kept for the life of the process, as imported modules are.
    mutable PyObject* module_ = nullptr;
    mutable std::vector<PyObject*> names_;
};

}  // namespace detail

// The object at the dotted path `Path`, looked up now (the module part found once).
template <detail::Literal Path>
nb::object attr_path() {
    static const detail::AttrPath path(Path.text);
    return path.get();
}

// The object at a dotted path known only at run time, looked up now (each text's module part
// found once; a look-up by text, so not for hot paths).
VK_API nb::object attr_path(std::string_view dotted);

// The object at the dotted path `Path`, looked up at the first call and kept for the process
// (never released: the interpreter may be gone by then). A failed look-up is tried again at
// the next call.
template <detail::Literal Path>
nb::handle cached() {
    // A plain pointer rather than an initialised static: the look-up may import, which lets
    // other threads run, and a thread waiting on a static's guard would hold the lock they need.
    static PyObject* found = nullptr;
    if (found == nullptr) found = attr_path<Path>().release().ptr();
    return found;
}

// builtins.<name>
VK_API nb::handle builtin(const char* name);

// True while the interpreter is shutting down (skip work in destructors then).
VK_API bool finalizing() noexcept;

// Dicts watched for change: the interpreter tells each change of a watched dict (an item set or
// deleted, a clear, its end) before it is made, and each is counted for that dict, so a count
// unchanged since a reading means the dict has not changed since (a change to another watched dict
// is not counted for it). `watch_dict` is false (nothing watched) when `dict` is no dict or the
// interpreter has no watcher left to give.
VK_API bool watch_dict(nb::handle dict);
VK_API unsigned long long watched_dict_changes(nb::handle dict) noexcept;
// The changes of the watched `dict` that added no new key (an item replaced or deleted, a clear,
// a copy into it): while it reads the same, the dict has only grown, its items iterating as they
// did with the new ones after them (PyDict_Next resumes where it stopped).
VK_API unsigned long long watched_dict_reshapes(nb::handle dict) noexcept;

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

// The built-in type T stands for (nb::str, nb::bytes, nb::bytearray, nb::int_, nb::float_,
// nb::tuple, nb::list, nb::dict, nb::set or nb::frozenset), as a type object.
template <typename T>
PyTypeObject* builtin_type_object() noexcept {
    if constexpr (std::is_same_v<T, nb::str>)
        return &PyUnicode_Type;
    else if constexpr (std::is_same_v<T, nb::bytes>)
        return &PyBytes_Type;
    else if constexpr (std::is_same_v<T, nb::bytearray>)
        return &PyByteArray_Type;
    else if constexpr (std::is_same_v<T, nb::int_>)
        return &PyLong_Type;
    else if constexpr (std::is_same_v<T, nb::float_>)
        return &PyFloat_Type;
    else if constexpr (std::is_same_v<T, nb::tuple>)
        return &PyTuple_Type;
    else if constexpr (std::is_same_v<T, nb::list>)
        return &PyList_Type;
    else if constexpr (std::is_same_v<T, nb::dict>)
        return &PyDict_Type;
    else if constexpr (std::is_same_v<T, nb::set>)
        return &PySet_Type;
    else if constexpr (std::is_same_v<T, nb::frozenset>)
        return &PyFrozenSet_Type;
    else
        static_assert(sizeof(T) == 0, "vk::builtin_type: no built-in type");
}

// `object`, the base of every class, as a type object (its own __new__ and __reduce_ex__ tell
// a class that keeps them).
inline PyTypeObject* base_object_type() noexcept {
    return &PyBaseObject_Type;
}

// The same type as a handle:
//   vk::expect_exact(b, vk::builtin_type<nb::bytes>(), "writeBytes", "b");
template <typename T>
nb::handle builtin_type() noexcept {
    return reinterpret_cast<PyObject*>(builtin_type_object<T>());
}

// Whether `value` is exactly the built-in type T, a subclass not counting; a pointer comparison.
template <typename T>
bool is_exact(nb::handle value) noexcept {
    return Py_IS_TYPE(value.ptr(), builtin_type_object<T>());
}

// Whether `value`'s type is exactly `type` (a subclass not counting): a pointer comparison.
inline bool has_type(nb::handle value, nb::handle type) noexcept {
    return value.type().is(type);
}

// NotImplemented, the answer of a binary method that leaves its other operand to the other side.
inline nb::object not_implemented() {
    return nb::borrow(Py_NotImplemented);
}

inline bool is_not_implemented(nb::handle value) noexcept {
    return value.is(Py_NotImplemented);
}

// True and False themselves, for identity checks (`value is False`).
inline nb::handle true_object() noexcept {
    return Py_True;
}

inline nb::handle false_object() noexcept {
    return Py_False;
}

// The rich comparisons by name, for calls that take one (product::compare(a, b, vk::op::le)).
namespace op {
inline constexpr int lt = Py_LT;
inline constexpr int le = Py_LE;
inline constexpr int eq = Py_EQ;
inline constexpr int ne = Py_NE;
inline constexpr int gt = Py_GT;
inline constexpr int ge = Py_GE;
}  // namespace op

// A new instance of the type whose __init__ has not run: type.__new__(type), through the type's
// own slot (no attribute look-up), for records filled field by field right after.
inline nb::object new_instance(nb::handle type) {
    auto* made_of = reinterpret_cast<PyTypeObject*>(type.ptr());
    const nb::tuple no_arguments;
    nb::object made = nb::steal(made_of->tp_new(made_of, no_arguments.ptr(), nullptr));
    if (!made.is_valid()) throw nb::python_error();
    return made;
}

// The size in bytes of the type's instances (without variable-length items).
inline Py_ssize_t instance_size(nb::handle type) noexcept {
    return reinterpret_cast<PyTypeObject*>(type.ptr())->tp_basicsize;
}

// A member descriptor's definition for an object reference stored at `offset` in the instance
// (reading an empty one raises AttributeError), for vk::add_members.
constexpr PyMemberDef object_member(const char* name, Py_ssize_t offset, const char* doc) {
    return {name, Py_T_OBJECT_EX, offset, 0, doc};
}

// Guards a repr against recursion: `entered()` is false when the object's repr is already
// being made further up (a container that holds itself), which shows "..." there.
class ReprGuard {
  public:
    explicit ReprGuard(nb::handle object) : object_(object), state_(Py_ReprEnter(object.ptr())) {
        if (state_ < 0) throw nb::python_error();
    }
    ~ReprGuard() {
        if (state_ == 0) Py_ReprLeave(object_.ptr());
    }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    bool entered() const noexcept { return state_ == 0; }

  private:
    nb::handle object_;
    int state_;
};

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

// A tuple or list of a known size filled in place, for rows and series built on a hot path:
//   vk::TupleBuilder row(n);                  // or vk::ListBuilder
//   for (std::size_t i = 0; i < n; ++i) row.set(i, value_of(i));
//   return std::move(row).take();
// Set every item once before taking it; dropping a half-filled builder is safe.
template <typename Sequence>
class SequenceBuilder {
    static_assert(std::is_same_v<Sequence, nb::tuple> || std::is_same_v<Sequence, nb::list>);

  public:
    explicit SequenceBuilder(std::size_t size) : items_(nb::steal<Sequence>(make(size))) {
        if (!items_.is_valid()) throw nb::python_error();
    }
    void set(std::size_t index, nb::object item) noexcept {
        const auto at = static_cast<Py_ssize_t>(index);
        if constexpr (std::is_same_v<Sequence, nb::tuple>) {
            PyTuple_SET_ITEM(items_.ptr(), at, item.release().ptr());
        } else {
            PyList_SET_ITEM(items_.ptr(), at, item.release().ptr());
        }
    }
    Sequence take() && { return std::move(items_); }

  private:
    static PyObject* make(std::size_t size) {
        const auto n = static_cast<Py_ssize_t>(size);
        if constexpr (std::is_same_v<Sequence, nb::tuple>) {
            return PyTuple_New(n);
        } else {
            return PyList_New(n);
        }
    }

    Sequence items_;
};
using TupleBuilder = SequenceBuilder<nb::tuple>;
using ListBuilder = SequenceBuilder<nb::list>;

// The items of a list, read in place with no reference taken: valid until Python code runs that
// may change the list.
inline std::span<PyObject* const> list_items(const nb::list& list) noexcept {
    return {PySequence_Fast_ITEMS(list.ptr()), static_cast<std::size_t>(PyList_GET_SIZE(list.ptr()))};
}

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

// dict(template) of a dict: a new dict of the same entries. For a small dict of str keys this
// copies the table as a block, the quickest way to make many dicts of one shape.
inline nb::dict dict_copy(nb::handle dict) {
    PyObject* copy = PyDict_Copy(dict.ptr());
    if (copy == nullptr) throw nb::python_error();
    return nb::steal<nb::dict>(copy);
}

// d[key] = value for a dict (or subclass), by dict's own store: no __setitem__ look-up.
inline void dict_store(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// Makes attributes `members` of the native class `cls`: each reads and writes the object field
// at its offset in the instance, as a slotted class's attributes do (and as fast). The array
// must outlive the class (a static one).
VK_API void add_members(nb::handle cls, std::span<PyMemberDef> members);

#ifndef VK_MODULE_NAME
#define VK_MODULE_NAME "velkor"
#endif

// The global `name` of the calling module (or of `module`), read now, as a Python function
// reads its module's globals: a test that sets `module.NAME` is seen by the next call. The
// module is the one sys.modules holds now (imported first when it is not there).
VK_API nb::object module_global(const char* name, const char* module = VK_MODULE_NAME);

}  // namespace vk
