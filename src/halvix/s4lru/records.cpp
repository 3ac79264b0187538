// Argument checks and the Python views of a store's nodes and levels.
#include "s4lru.hpp"

namespace halvix::lru {

using namespace nb::literals;

[[noreturn]] void wrong_type(const char* fn, const char* arg, const char* wanted, nb::handle value) {
    vk::refuse_type(value, wanted, fn, arg);
}

std::int64_t as_int(nb::handle value, const char* fn, const char* arg) {
    // In Python bool is a subclass of int, so True would pass the first test and count as 1; the
    // second test refuses it.
    if (!nb::isinstance<nb::int_>(value) || nb::isinstance<nb::bool_>(value))
        wrong_type(fn, arg, "int", value);
    return vk::long_long_of(value);
}

std::string_view as_text(nb::handle value, const char* fn, const char* arg) {
    if (!nb::isinstance<nb::str>(value)) wrong_type(fn, arg, "str", value);
    // A view, not a copy: a caller that needs the text for longer must copy it, as record_access()
    // does before it drops the interpreter lock.
    return vk::utf8(value);
}

std::string_view as_key(nb::handle value, const char* fn) {
    const std::string_view key = as_text(value, fn, "key");
    if (key.size() > UINT32_MAX) vk::raise(PyExc_ValueError, "{}(): a key may hold at most 4 GiB", fn);
    return key;
}

std::int64_t saturated(nb::handle value) {
    return vk::clamped(value, LLONG_MIN, LLONG_MAX);
}

nb::str text(std::string_view s) {
    return vk::decode_utf8(s);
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
    // Hits not yet flushed move to `orphans` under the key. This must come before the release
    // below, since the key lives in the node. The zero makes readers of `dirty` skip the node if
    // it is still listed there.
    if (node->pending != 0) {
        orphans[std::string(node->key.view())] += node->pending;
        node->pending = 0;
    }
    auto view = node_views.find(id);
    if (view != node_views.end()) {
        // The view takes over the node: its destructor passes `owns` to forget_view(), which then
        // does the release.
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
    // The move sets the local's id to 0, so its destructor does not call forget_view() for the
    // node.
    nb::object obj = nb::cast(std::move(view), nb::rv_policy::move);
    // The map holds no reference of its own, so it does not keep the view alive; ~NodeObj removes
    // the entry.
    core->node_views.emplace(node, obj.ptr());
    return obj;
}

nb::object level_view(const std::shared_ptr<Core>& core, std::int64_t index) {
    // With four levels, -1 and 4 both give None.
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
