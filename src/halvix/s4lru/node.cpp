// CacheNode: one key of an LRU, a view of a store's node or a node of its own.
#include "s4lru.hpp"

namespace halvix::lru {

using namespace nb::literals;

// Both nodes of one store, or both free-standing: anything else cannot be linked.
void same_world(const NodeObj& a, const NodeObj& b, const char* fn) {
    // Two free-standing nodes both have a null core and so pass; two views pass only when they
    // share one Core, whichever levels their nodes stand in.
    if (a.core != b.core || a.bound() != b.bound()) {
        vk::raise(PyExc_ValueError, "{}(): the nodes belong to different LRUs", fn);
    }
}

// The collector's view of a node: its two neighbours and its key.
constexpr auto kNodeLinks = [](auto& node, auto&& each) {
    // These three are the Python references a record holds itself. The links of a store's node are
    // ids inside Core, so the collector does not follow them from a view.
    each(node.prev);
    each(node.next);
    each(node.key);
};

void bind_node(nb::module_& m) {
    nb::class_<NodeObj>(m, "CacheNode",
                        nb::type_slots(vk::gc_slots<NodeObj, kNodeLinks, &vk::cleared_to_nothing>()),
                        "One key of an LRU: its neighbours in its level's chain, its level, size and key.")
        .def(
            "__init__",
            [](NodeObj* self, nb::handle prev, nb::handle next, nb::handle level, nb::handle size,
               nb::handle key) {
                const char* fn = "CacheNode";
                // The arguments are checked before the record is built in `self`, so a refused one
                // raises with nothing constructed there.
                nb::object p = free_link<NodeObj>(prev, fn, "prev", "CacheNode or None");
                nb::object n = free_link<NodeObj>(next, fn, "next", "CacheNode or None");
                const std::int64_t lv = as_int(level, fn, "level");
                const std::int64_t sz = as_int(size, fn, "size");
                // Called for its type check alone; the record keeps the Python string itself.
                as_text(key, fn, "key");
                NodeObj* made = new (self) NodeObj();
                made->prev = p;
                made->next = n;
                made->level = lv;
                made->size = sz;
                made->key = nb::borrow(key);
            },
            nb::arg("prev").none(), nb::arg("next").none(), nb::arg("level"), nb::arg("size"), nb::arg("key"))
        .def_prop_rw(
            "prev",
            [](const NodeObj& self) {
                // A view asks the native node at each read, so it follows later moves in the
                // store; id 0, the end of a chain, comes back as None.
                return self.bound() ? node_view(self.core, at(self.node)->prev) : self.prev;
            },
            [](NodeObj& self, nb::handle v) {
                // read_only() raises and does not return, so the assignment below is reached by
                // free-standing nodes alone.
                if (self.bound()) read_only("chain");
                // Sets this side of the link alone; the neighbour's `next` keeps its old value.
                self.prev = free_link<NodeObj>(v, "prev", "prev", "CacheNode or None");
            },
            nb::for_setter(nb::arg("value").none()))
        .def_prop_rw(
            "next",
            [](const NodeObj& self) {
                return self.bound() ? node_view(self.core, at(self.node)->next) : self.next;
            },
            [](NodeObj& self, nb::handle v) {
                if (self.bound()) read_only("chain");
                self.next = free_link<NodeObj>(v, "next", "next", "CacheNode or None");
            },
            nb::for_setter(nb::arg("value").none()))
        .def_prop_rw(
            "level", [](const NodeObj& self) { return self.bound() ? level_of(at(self.node)) : self.level; },
            [](NodeObj& self, nb::handle v) {
                if (self.bound()) read_only("node level");
                self.level = as_int(v, "level", "level");
            })
        .def_prop_rw(
            "size", [](const NodeObj& self) { return self.bound() ? at(self.node)->size : self.size; },
            [](NodeObj& self, nb::handle v) {
                if (self.bound()) read_only("node size");
                // Changes the node's own field alone: a free-standing level holds its `size` sum
                // separately, and that sum is not adjusted here.
                self.size = as_int(v, "size", "size");
            })
        .def_prop_rw(
            "key",
            [](const NodeObj& self) -> nb::object {
                // A bound node's key is native text, decoded at each read, while a free node hands
                // back the very object it was given.
                return self.bound() ? text(at(self.node)->key) : self.key;
            },
            [](NodeObj& self, nb::handle v) {
                if (self.bound()) read_only("node key");
                as_text(v, "key", "key");
                self.key = nb::borrow(v);
            })
        .def(
            "append",
            [](NodeObj& self, nb::handle added) {
                // None gets past the binding because of none() below, so that it is refused here
                // with this module's own type error.
                NodeObj& other = node_arg(added, "append", "new");
                same_world(self, other, "append");
                if (self.bound()) {
                    // Set before the links change, so that nodes are no longer recycled even if
                    // the call below throws part way.
                    self.core->tainted = true;
                    NativeChain::append(self.node, other.node);
                } else {
                    // Free chains link Python objects, so `self` is turned back into the object
                    // that wraps it.
                    FreeChain::append(nb::find(&self), nb::borrow(added));
                }
            },
            nb::arg("new").none(), "Link `new` behind this node, which must be the tail of its chain.")
        .def(
            "prepend",
            [](NodeObj& self, nb::handle added) {
                NodeObj& other = node_arg(added, "prepend", "new");
                same_world(self, other, "prepend");
                if (self.bound()) {
                    self.core->tainted = true;
                    NativeChain::prepend(self.node, other.node);
                } else {
                    FreeChain::prepend(nb::find(&self), nb::borrow(added));
                }
            },
            nb::arg("new").none(),
            "Link the detached node `new` in front of this node, the head of its chain.")
        .def(
            "remove",
            [](NodeObj& self) {
                if (self.bound()) {
                    self.core->tainted = true;
                    NativeChain::remove(self.node);
                } else {
                    FreeChain::remove(nb::find(&self));
                }
            },
            "Unlink this node from its neighbours and leave it detached.")
        .def("__repr__", [](const NodeObj& self) {
            const std::int64_t level = self.bound() ? level_of(at(self.node)) : self.level;
            const std::int64_t size = self.bound() ? at(self.node)->size : self.size;
            // The conversion to nb::object gives both arms of the choice one type.
            nb::object key = self.bound() ? nb::object(text(at(self.node)->key)) : self.key;
            // A key `a` of size 10 at level 0 prints as CacheNode(level=0, size=10, key='a');
            // repr() supplies the quotes.
            return vk::format("CacheNode(level={}, size={}, key={})", level, size, nb::repr(key));
        });
}

}  // namespace halvix::lru
