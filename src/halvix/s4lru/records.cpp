// Argument checks and the Python views of a store's nodes and levels.
#include <Python.h>

#include "s4lru.hpp"

namespace halvix::lru {

using namespace nb::literals;

[[noreturn]] void wrong_type(const char* fn, const char* arg, const char* wanted, nb::handle value) {
    vk::refuse_type(value, wanted, fn, arg);
}

std::int64_t as_int(nb::handle value, const char* fn, const char* arg) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) wrong_type(fn, arg, "int", value);
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

std::string_view as_text(nb::handle value, const char* fn, const char* arg) {
    if (!PyUnicode_Check(value.ptr())) wrong_type(fn, arg, "str", value);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (utf8 == nullptr) throw nb::python_error();
    return {utf8, static_cast<std::size_t>(n)};
}

std::string_view as_key(nb::handle value, const char* fn) {
    const std::string_view key = as_text(value, fn, "key");
    if (key.size() > UINT32_MAX) vk::raise(PyExc_ValueError, "{}(): a key may hold at most 4 GiB", fn);
    return key;
}

std::int64_t saturated(nb::handle value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

nb::str text(std::string_view s) {
    PyObject* obj = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (obj == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(obj);
}

[[noreturn]] void read_only(const char* what) {
    vk::raise(PyExc_AttributeError, "the {} of an S4LRU changes only through the LRU's operations", what);
}

NodeObj& node_arg(nb::handle value, const char* fn, const char* arg) {
    if (!nb::isinstance<NodeObj>(value)) wrong_type(fn, arg, "CacheNode", value);
    return *nb::inst_ptr<NodeObj>(value);
}

void Core::retire(NodeId id) {
    Node* node = at(id);
    if (node->pending != 0) {
        orphans[std::string(node->key.view())] += node->pending;
        node->pending = 0;
    }
    auto view = node_views.find(id);
    if (view != node_views.end()) {
        nb::inst_ptr<NodeObj>(view->second)->owns = true;
    } else if (!tainted) {
        arena.release(id);
    }
}

nb::object node_view(const std::shared_ptr<Core>& core, NodeId node) {
    if (node == 0) return nb::none();
    auto found = core->node_views.find(node);
    if (found != core->node_views.end()) return nb::borrow(found->second);
    NodeObj view;
    view.core = core;
    view.node = node;
    nb::object obj = nb::cast(std::move(view), nb::rv_policy::move);
    core->node_views.emplace(node, obj.ptr());
    return obj;
}

nb::object level_view(const std::shared_ptr<Core>& core, std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(core->levels.size())) return nb::none();
    PyObject* existing = core->level_views[static_cast<std::size_t>(index)];
    if (existing != nullptr) return nb::borrow(existing);
    LevelObj view;
    view.core = core;
    view.index = index;
    nb::object obj = nb::cast(std::move(view), nb::rv_policy::move);
    core->level_views[static_cast<std::size_t>(index)] = obj.ptr();
    return obj;
}

}  // namespace halvix::lru
