// CacheLevel: one level of an LRU, a view of a store's level or a level of its own.
#include "s4lru.hpp"

namespace halvix::lru {

using namespace nb::literals;

// The node argument of a level operation, refused unless it lives where the level does.
NodeObj& node_for_level(const LevelObj& level, nb::handle value, const char* fn, const char* arg) {
    // Conversion comes first, so the test below can compare two bound or free-standing objects by
    // their fields.
    NodeObj& node = node_arg(value, fn, arg);
    // Both parts must agree: a view takes only nodes of its own store, a free-standing level only
    // free-standing nodes. Otherwise a node of one store would be linked into another's chain and
    // its size counted there.
    if (level.core != node.core || level.bound() != node.bound()) {
        vk::raise(PyExc_ValueError, "{}(): argument '{}' belongs to another LRU", fn, arg);
    }
    return node;
}

nb::list node_list(const LevelObj& level, const std::vector<NodeId>& nodes) {
    nb::list out;
    // The order of `nodes` is kept, so what evict took from the tail first stands first in the
    // list.
    for (NodeId n : nodes) out.append(node_view(level.core, n));
    return out;
}

// The collector's view of a free-standing level: its four links.
constexpr auto kLevelLinks = [](auto& level, auto&& each) {
    // Links can form reference cycles, as when a.next is b and b.prev is a. Reference counts alone
    // would never free such a pair, so a new owning field of the level must be added here too.
    each(level.prev);
    each(level.next);
    each(level.head);
    each(level.tail);
};

// The constructor and the fields: a view reads its store, a free-standing level its own links.
void add_level_fields(nb::class_<LevelObj>& cls) {
    // One factory makes both setters; the name it captures picks the field to assign as well as
    // naming the argument in errors. The pointer is kept, not the text, so pass a string literal.
    auto link_level = [](const char* arg) {
        return [arg](LevelObj& self, nb::handle v) {
            if (self.bound()) read_only("level chain");
            (std::string_view(arg) == "prev" ? self.prev : self.next) =
                free_link<LevelObj>(v, arg, arg, "CacheLevel or None");
        };
    };
    auto link_node = [](const char* arg) {
        return [arg](LevelObj& self, nb::handle v) {
            if (self.bound()) read_only("level chain");
            (std::string_view(arg) == "head" ? self.head : self.tail) =
                free_link<NodeObj>(v, arg, arg, "CacheNode or None");
        };
    };

    // `self` is raw storage here, as nanobind's `__init__` convention has it, so it must not be
    // read before the placement new below.
    cls.def(
           "__init__",
           [](LevelObj* self, nb::handle prev, nb::handle next, nb::handle head, nb::handle tail,
              nb::handle level, nb::handle size, nb::handle count) {
               const char* fn = "CacheLevel";
               // All seven arguments are converted before the object is constructed. If one is
               // refused, the exception leaves with no half-made level behind, and the references
               // held in these locals are dropped.
               nb::object p = free_link<LevelObj>(prev, fn, "prev", "CacheLevel or None");
               nb::object n = free_link<LevelObj>(next, fn, "next", "CacheLevel or None");
               nb::object h = free_link<NodeObj>(head, fn, "head", "CacheNode or None");
               nb::object t = free_link<NodeObj>(tail, fn, "tail", "CacheNode or None");
               const std::int64_t lv = as_int(level, fn, "level");
               const std::int64_t sz = as_int(size, fn, "size");
               const std::int64_t ct = as_int(count, fn, "count");
               LevelObj* made = new (self) LevelObj();
               // The fields are stored as given and not checked against each other.
               // CacheLevel(size=5) reports size 5 with no node in it.
               made->prev = p;
               made->next = n;
               made->head = h;
               made->tail = t;
               made->level = lv;
               made->size = sz;
               made->count = ct;
           },
           nb::arg("prev").none() = nb::none(), nb::arg("next").none() = nb::none(),
           nb::arg("head").none() = nb::none(), nb::arg("tail").none() = nb::none(), nb::arg("level") = 0,
           nb::arg("size") = 0, nb::arg("count") = 0)
        .def_prop_rw(
            "prev", [](const LevelObj& s) { return s.bound() ? level_view(s.core, s.index - 1) : s.prev; },
            link_level("prev"), nb::for_setter(nb::arg("value").none()))
        .def_prop_rw(
            "next", [](const LevelObj& s) { return s.bound() ? level_view(s.core, s.index + 1) : s.next; },
            link_level("next"), nb::for_setter(nb::arg("value").none()))
        .def_prop_rw(
            "head", [](const LevelObj& s) { return s.bound() ? node_view(s.core, s.native().head) : s.head; },
            link_node("head"), nb::for_setter(nb::arg("value").none()))
        .def_prop_rw(
            "tail", [](const LevelObj& s) { return s.bound() ? node_view(s.core, s.native().tail) : s.tail; },
            link_node("tail"), nb::for_setter(nb::arg("value").none()))
        .def_prop_rw(
            "level", [](const LevelObj& s) { return s.bound() ? s.native().number : s.level; },
            [](LevelObj& s, nb::handle v) {
                if (s.bound()) read_only("level number");
                // Only this field changes; the nodes already in the chain are not renumbered.
                s.level = as_int(v, "level", "level");
            })
        .def_prop_rw(
            "size", [](const LevelObj& s) { return s.bound() ? s.native().size : s.size; },
            [](LevelObj& s, nb::handle v) {
                if (s.bound()) read_only("level size");
                // The sizes of the nodes are not consulted. Later additions saturate, so a level
                // set to INT64_MAX stays there when a node of size 1 is appended.
                s.size = as_int(v, "size", "size");
            })
        .def_prop_rw(
            "count", [](const LevelObj& s) { return s.bound() ? s.native().count : s.count; },
            [](LevelObj& s, nb::handle v) {
                if (s.bound()) read_only("level count");
                s.count = as_int(v, "count", "count");
            });
}

// The chain operations, each on the store's native level or on the free-standing chain.
void add_level_operations(nb::class_<LevelObj>& cls) {
    cls.def(
           "appendTail",
           [](LevelObj& self, nb::handle key, nb::handle size) -> nb::object {
               // The text is taken even for a free-standing level, whose node gets the Python
               // object instead, so that the key passes the same check in both cases.
               const std::string_view k = as_text(key, "appendTail", "key");
               const std::int64_t sz = as_int(size, "appendTail", "size");
               if (!self.bound()) return FreeChain::append_tail(&self, nb::borrow(key), sz);
               // Called before the flag and the chain are touched: if the size is refused, the
               // level is as it was.
               self.core->hold(sz, "appendTail");
               // Set ahead of the chain operation because append_tail adds to size and count
               // before append can throw ChainAssertion. The store is then flagged even if the
               // call fails halfway.
               self.core->tainted = true;
               // The arena copies the key's text into the node, so `k` need only last for this
               // call. The chain code handles links, totals and nodes, not the key index.
               return node_view(self.core, NativeChain::append_tail(&self.native(), k, sz));
           },
           nb::arg("key").none(), nb::arg("size").none(),
           "Create a node for `key` at the tail and return it.")
        .def(
            "removeForMove",
            [](LevelObj& self, nb::handle mv) {
                NodeObj& node = node_for_level(self, mv, "removeForMove", "mv");
                if (!self.bound()) return FreeChain::remove_for_move(&self, nb::borrow(mv));
                self.core->tainted = true;
                // The node must be one this level holds, since its size and a count of one are
                // subtracted here. With nodes of sizes 7 and 3, taking out the 7 leaves size 3 and
                // count 1. The node is not released to the arena, so it can be placed again with
                // prependHeadNode.
                NativeChain::remove_for_move(&self.native(), node.node);
            },
            nb::arg("mv").none(), "Take the node `mv` out of this level, leaving it detached.")
        .def(
            "prependHead",
            [](LevelObj& self, nb::handle key, nb::handle size) -> nb::object {
                const std::string_view k = as_text(key, "prependHead", "key");
                const std::int64_t sz = as_int(size, "prependHead", "size");
                if (!self.bound()) return FreeChain::prepend_head(&self, nb::borrow(key), sz);
                // As in appendTail, the size has to be accepted before anything is changed.
                self.core->hold(sz, "prependHead");
                self.core->tainted = true;
                return node_view(self.core, NativeChain::prepend_head(&self.native(), k, sz));
            },
            nb::arg("key").none(), nb::arg("size").none(),
            "Create a node for `key` at the head and return it.")
        .def(
            "prependHeadNode",
            [](LevelObj& self, nb::handle added) {
                NodeObj& node = node_for_level(self, added, "prependHeadNode", "new");
                if (!self.bound()) return FreeChain::prepend_head_node(&self, nb::borrow(added));
                self.core->tainted = true;
                // No hold is needed, as the node already exists in the store and no new size comes
                // in. It takes this level's number. On a level with a head, prepend throws
                // ChainAssertion if either link of the node is still set, so take it out of its
                // old level first.
                NativeChain::prepend_head_node(&self.native(), node.node);
            },
            nb::arg("new").none(), "Place the detached node `new` at the head.")
        .def(
            "removeTail",
            [](LevelObj& self) -> nb::object {
                if (!self.bound()) return FreeChain::remove_tail(&self);
                self.core->tainted = true;
                // On an empty level remove_tail gives id 0 and leaves size and count alone.
                // Otherwise the node keeps its size and key and stays allocated.
                return node_view(self.core, NativeChain::remove_tail(&self.native()));
            },
            "Take the tail node out and return it detached; None when the level is empty.")
        .def(
            "evict",
            [](LevelObj& self, nb::handle target) -> nb::list {
                // A level whose size equals the target is left alone, as the loop runs only while
                // the size is greater. A negative target empties the level, within the limits on
                // one call.
                const std::int64_t t = as_int(target, "evict", "targetCapacity");
                if (!self.bound()) {
                    nb::list out;
                    for (nb::object& n : FreeChain::evict(&self, t)) out.append(n);
                    return out;
                }
                self.core->tainted = true;
                // From level 0 with 30 nodes of size 1 and target 0, one call returns 26 nodes and
                // leaves size 4, so a caller must repeat it to reach the target. From a higher
                // level the list is empty: the nodes went to the level below, which is not trimmed
                // in turn.
                return node_list(self, NativeChain::evict(&self.native(), t, self.core->walk_limit()));
            },
            nb::arg("targetCapacity").none(),
            "Trim the level to `targetCapacity`: tail nodes go to the head of the level below, or leave "
            "from level 0 (at most 26 per call); returns the nodes that left.")
        .def("__repr__", [](nb::handle self) {
            // Reading through the Python properties lets one format serve both kinds of level,
            // since the getters choose between the store and the level's own fields.
            return vk::format("CacheLevel(level={}, size={}, count={})", self.attr("level"),
                              self.attr("size"), self.attr("count"));
        });
}

void bind_level(nb::module_& m) {
    // The slots connect kLevelLinks to Python's garbage collector.
    nb::class_<LevelObj> cls(
        m, "CacheLevel", nb::type_slots(vk::gc_slots<LevelObj, kLevelLinks, &vk::cleared_to_nothing>()),
        "One level of an LRU: a chain of nodes from head to tail, with its size and count.");
    add_level_fields(cls);
    add_level_operations(cls);
}

}  // namespace halvix::lru
