// S4LRU: a segmented LRU of keys and sizes kept in SQLite. The chains of a store are native
// nodes (a store is meant for millions of keys); Python sees a `CacheNode` or `CacheLevel`
// of a store only as a view made when it asks for one. `CacheNode` and `CacheLevel` made by
// Python itself stand on their own, with the same operations.
//
// A node is 48 bytes (32-bit links, size, pending hits, a 16-bit level with a side table for
// levels from 65535 up, and the key inline up to 25 bytes, longer ones on the heap); nodes
// come from chunks of 4096 whose numbers a process-wide directory keeps, so a 32-bit id names
// any node; the key index is an open-addressing table of those ids (some 56 bytes per key at
// 10^6 keys). `itemNode` (`NodeIndex`) and `keyCounter` (`KeyCounter`) are mapping views of
// that state; views of a store's nodes and levels are read-only, one per node while it lives
// (so identity holds). A node that leaves the store while a view shows it is kept until the
// view goes. Once Python changes a store's chain directly, the store stops recycling nodes,
// so a stale link can never point at reused memory.
//
// The interpreter lock is held through `evict` (its nodes are briefly out of their level but
// indexed); a new key's INSERT and the flush's transaction run without it. New keys enter
// memory and the table under `lock`, so a concurrent `evict` cannot delete a row before it
// exists. A failed `evict` rolls its transaction back and puts the nodes back at the tail of
// level 0; a failed `flushCounters` COMMIT rolls back and keeps the counts pending.
// `incrementBoost` starts a new key at min(levelBoost - 1, highestLevel). Stored levels below
// 0 reload into level 0; a negative `levelCount` is refused; a level's `evict` stops when the
// level is empty.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../sqlite.hpp"
#include "chain.hpp"
#include "table.hpp"

namespace nb = nanobind;
using namespace nanobind::literals;
using halvix::lru::at;
using halvix::lru::Chain;
using halvix::lru::Counts;
using halvix::lru::level_of;
using halvix::lru::Node;
using halvix::lru::NodeId;

namespace {

struct LruDatabase;  // tags this module's Python database types

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)";
constexpr const char* kReload = "SELECT key, size, level FROM lru ORDER BY level, count";
constexpr const char* kInsert = "INSERT OR IGNORE INTO lru VALUES (?, ?, 0, 0)";
constexpr const char* kInsertAt = "INSERT OR IGNORE INTO lru VALUES (?, ?, ?, 0)";
constexpr const char* kDelete = "DELETE FROM lru WHERE key = ?";
constexpr const char* kFlush =
    "WITH incr(x) AS\n"
    "(SELECT count + ? FROM lru WHERE key=?)\n"
    "UPDATE lru SET\n"
    "count = (SELECT x FROM incr),\n"
    "level = ?\n"
    "WHERE key=?";

// ---- argument checks ------------------------------------------------------------------------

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

// A key: text of at most UINT32_MAX bytes of UTF-8.
std::string_view as_key(nb::handle value, const char* fn) {
    const std::string_view key = as_text(value, fn, "key");
    if (key.size() > UINT32_MAX) vk::raise(PyExc_ValueError, "{}(): a key may hold at most 4 GiB", fn);
    return key;
}

// A Python integer as int64, saturating (budgets beyond int64 are as good as unlimited).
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

// ---- the native store -----------------------------------------------------------------------

struct NodeKey {
    std::string_view operator()(NodeId id) const { return at(id)->key.view(); }
};
using NativeChain = Chain<halvix::lru::NativeTraits>;
using NativeLevel = halvix::lru::NativeLevel;

// Everything of one store that lives in C++: levels, nodes, the key index, the pending counts
// and the database. Shared by the store's Python views.
struct Core {
    halvix::lru::Arena arena;
    std::vector<NativeLevel> levels;
    halvix::lru::FlatTable<NodeId, NodeKey> index;
    // Pending hits live in the nodes; `dirty` lists the nodes that have some (a node may
    // stand in it more than once, or with none left: readers skip those).
    std::vector<Node*> dirty;
    // Pending hits of keys whose node left the store; a key that comes back takes them up.
    std::unordered_map<std::string, std::int64_t> orphans;
    std::shared_ptr<sqlite::Connection> db;
    std::unordered_map<NodeId, PyObject*> node_views;  // live views, borrowed
    std::vector<PyObject*> level_views;                // live views, borrowed
    std::int64_t highest = -1;
    bool set_up = false;
    // Set once Python has changed a chain directly: links may then be in any shape, so
    // nodes that leave are no longer recycled (a stale link to one must stay harmless).
    bool tainted = false;

    void make_levels(std::int64_t count) {
        levels.resize(static_cast<std::size_t>(count));
        level_views.assign(levels.size(), nullptr);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            levels[i].number = static_cast<std::int64_t>(i);
            levels[i].arena = &arena;
            levels[i].below = i > 0 ? &levels[i - 1] : nullptr;
        }
        highest = count - 1;
        set_up = true;
    }

    NativeLevel& level(std::int64_t number) {
        if (number < 0 || number >= static_cast<std::int64_t>(levels.size())) {
            vk::raise(PyExc_IndexError, "level {} is not a level of this LRU", number);
        }
        return levels[static_cast<std::size_t>(number)];
    }

    // A node that has left the store: recycled unless a view still shows it.
    void retire(NodeId id);

    void count_hits(Node* node, std::int64_t hits) {
        if (node->pending == 0 && hits > 0) dirty.push_back(node);
        const std::int64_t total = std::min<std::int64_t>(node->pending + hits, UINT32_MAX);
        node->pending = static_cast<std::uint32_t>(std::max<std::int64_t>(total, 0));
    }

    // Every key with pending hits and its count, in the order they were first counted.
    std::vector<std::pair<std::string, std::int64_t>> pending_counts() const {
        std::vector<std::pair<std::string, std::int64_t>> out;
        std::unordered_map<const Node*, bool> seen;
        for (const Node* node : dirty) {
            if (node->pending == 0 || !seen.emplace(node, true).second) continue;
            out.emplace_back(std::string(node->key.view()), node->pending);
        }
        for (const auto& [key, count] : orphans) out.emplace_back(key, count);
        return out;
    }

    // No chain is longer than the nodes that exist; a longer walk has met a hand-made cycle.
    std::size_t walk_limit() const { return arena.live() + 1; }

    NodeId find(std::string_view key) const { return index.find(key, halvix::lru::hash_text(key)); }
    void forget_view(NodeId id, bool owned) {
        node_views.erase(id);
        if (owned && !tainted) arena.release(id);
    }
};

// ---- Python views and free-standing records ------------------------------------------------

// `CacheNode`: a view of a store's node (`core` set), or a node of its own.
struct NodeObj {
    std::shared_ptr<Core> core;
    NodeId node = 0;
    bool owns = false;  // the node left its store while this view showed it
    nb::object prev, next, key;
    std::int64_t level = 0, size = 0;

    NodeObj() = default;
    NodeObj(NodeObj&& other) noexcept
        : core(std::move(other.core)),
          node(std::exchange(other.node, 0)),
          owns(other.owns),
          prev(std::move(other.prev)),
          next(std::move(other.next)),
          key(std::move(other.key)),
          level(other.level),
          size(other.size) {}
    NodeObj& operator=(NodeObj&&) = delete;
    ~NodeObj() {
        if (core && node) core->forget_view(node, owns);
    }
    bool bound() const { return node != 0; }
};

// `CacheLevel`: a view of a store's level (`core` set), or a level of its own.
struct LevelObj {
    std::shared_ptr<Core> core;
    std::int64_t index = -1;
    nb::object prev, next, head, tail;
    std::int64_t level = 0, size = 0, count = 0;

    LevelObj() = default;
    LevelObj(LevelObj&& other) noexcept
        : core(std::move(other.core)),
          index(std::exchange(other.index, -1)),
          prev(std::move(other.prev)),
          next(std::move(other.next)),
          head(std::move(other.head)),
          tail(std::move(other.tail)),
          level(other.level),
          size(other.size),
          count(other.count) {}
    LevelObj& operator=(LevelObj&&) = delete;
    ~LevelObj() {
        if (core && index >= 0) core->level_views[static_cast<std::size_t>(index)] = nullptr;
    }
    bool bound() const { return core != nullptr; }
    NativeLevel& native() const { return core->levels[static_cast<std::size_t>(index)]; }
};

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

// Traits over free-standing nodes and levels, whose links are Python references.
struct FreeTraits {
    using N = nb::object;
    using L = LevelObj*;
    using Key = nb::object;

    static NodeObj& obj(const N& n) { return *nb::inst_ptr<NodeObj>(n); }
    static N make(L l, const Key& key, std::int64_t size) {
        NodeObj made;
        made.prev = nb::none();
        made.next = nb::none();
        made.key = key;
        made.level = l->level;
        made.size = size;
        return nb::cast(std::move(made), nb::rv_policy::move);
    }
    static N none() { return nb::none(); }
    static bool null(const N& n) { return !n.is_valid() || n.is_none(); }
    static bool null_level(L l) { return l == nullptr; }
    static bool same(const N& a, const N& b) { return a.is(b); }
    static N prev(const N& n) { return obj(n).prev; }
    static N next(const N& n) { return obj(n).next; }
    static void set_prev(const N& n, const N& p) { obj(n).prev = p; }
    static void set_next(const N& n, const N& p) { obj(n).next = p; }
    static std::int64_t size(const N& n) { return obj(n).size; }
    static void set_level(const N& n, std::int64_t v) { obj(n).level = v; }
    static N head(L l) { return l->head; }
    static N tail(L l) { return l->tail; }
    static void set_head(L l, const N& n) { l->head = n; }
    static void set_tail(L l, const N& n) { l->tail = n; }
    static std::int64_t number(L l) { return l->level; }
    static std::int64_t level_size(L l) { return l->size; }
    static void add(L l, std::int64_t size, std::int64_t count) {
        l->size += size;
        l->count += count;
    }
    static L lower(L l) { return null(l->prev) ? nullptr : nb::inst_ptr<LevelObj>(l->prev); }
};
using FreeChain = Chain<FreeTraits>;

// ---- CacheNode ------------------------------------------------------------------------------

NodeObj& node_arg(nb::handle value, const char* fn, const char* arg) {
    if (!nb::isinstance<NodeObj>(value)) wrong_type(fn, arg, "CacheNode", value);
    return *nb::inst_ptr<NodeObj>(value);
}

// A link for a free-standing record: None, or a free-standing record of the right kind.
template <typename Obj>
nb::object free_link(nb::handle value, const char* fn, const char* arg, const char* kind) {
    if (value.is_none()) return nb::none();
    if (!nb::isinstance<Obj>(value)) wrong_type(fn, arg, kind, value);
    if (nb::inst_ptr<Obj>(value)->bound()) {
        vk::raise(PyExc_ValueError, "{}(): argument '{}' belongs to an S4LRU and cannot be linked outside it",
                  fn, arg);
    }
    return nb::borrow(value);
}

[[noreturn]] void read_only(const char* what) {
    vk::raise(PyExc_AttributeError, "the {} of an S4LRU changes only through the LRU's operations", what);
}

// Both nodes of one store, or both free-standing: anything else cannot be linked.
void same_world(const NodeObj& a, const NodeObj& b, const char* fn) {
    if (a.core != b.core || a.bound() != b.bound()) {
        vk::raise(PyExc_ValueError, "{}(): the nodes belong to different LRUs", fn);
    }
}

void bind_node(nb::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(+[](PyObject* self, visitproc visit, void* arg) -> int {
             Py_VISIT(Py_TYPE(self));
             if (!nb::inst_ready(self)) return 0;
             NodeObj* n = nb::inst_ptr<NodeObj>(self);
             Py_VISIT(n->prev.ptr());
             Py_VISIT(n->next.ptr());
             Py_VISIT(n->key.ptr());
             return 0;
         })},
        {Py_tp_clear, reinterpret_cast<void*>(+[](PyObject* self) -> int {
             NodeObj* n = nb::inst_ptr<NodeObj>(self);
             n->prev.reset();
             n->next.reset();
             n->key.reset();
             return 0;
         })},
        {0, nullptr}};

    nb::class_<NodeObj>(m, "CacheNode", nb::type_slots(slots),
                        "One key of an LRU: its neighbours in its level's chain, its level, size and key.")
        .def(
            "__init__",
            [](NodeObj* self, nb::handle prev, nb::handle next, nb::handle level, nb::handle size,
               nb::handle key) {
                const char* fn = "CacheNode";
                nb::object p = free_link<NodeObj>(prev, fn, "prev", "CacheNode or None");
                nb::object n = free_link<NodeObj>(next, fn, "next", "CacheNode or None");
                const std::int64_t lv = as_int(level, fn, "level");
                const std::int64_t sz = as_int(size, fn, "size");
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
                return self.bound() ? node_view(self.core, at(self.node)->prev) : self.prev;
            },
            [](NodeObj& self, nb::handle v) {
                if (self.bound()) read_only("chain");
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
                self.size = as_int(v, "size", "size");
            })
        .def_prop_rw(
            "key",
            [](const NodeObj& self) -> nb::object {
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
                NodeObj& other = node_arg(added, "append", "new");
                same_world(self, other, "append");
                if (self.bound()) {
                    self.core->tainted = true;
                    NativeChain::append(self.node, other.node);
                } else {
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
            nb::object key = self.bound() ? nb::object(text(at(self.node)->key)) : self.key;
            return vk::format("CacheNode(level={}, size={}, key={})", level, size, nb::repr(key));
        });
}

// ---- CacheLevel -----------------------------------------------------------------------------

// The node argument of a level operation, refused unless it lives where the level does.
NodeObj& node_for_level(const LevelObj& level, nb::handle value, const char* fn, const char* arg) {
    NodeObj& node = node_arg(value, fn, arg);
    if (level.core != node.core || level.bound() != node.bound()) {
        vk::raise(PyExc_ValueError, "{}(): argument '{}' belongs to another LRU", fn, arg);
    }
    return node;
}

nb::list node_list(const LevelObj& level, const std::vector<NodeId>& nodes) {
    nb::list out;
    for (NodeId n : nodes) out.append(node_view(level.core, n));
    return out;
}

void bind_level(nb::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(+[](PyObject* self, visitproc visit, void* arg) -> int {
             Py_VISIT(Py_TYPE(self));
             if (!nb::inst_ready(self)) return 0;
             LevelObj* l = nb::inst_ptr<LevelObj>(self);
             Py_VISIT(l->prev.ptr());
             Py_VISIT(l->next.ptr());
             Py_VISIT(l->head.ptr());
             Py_VISIT(l->tail.ptr());
             return 0;
         })},
        {Py_tp_clear, reinterpret_cast<void*>(+[](PyObject* self) -> int {
             LevelObj* l = nb::inst_ptr<LevelObj>(self);
             l->prev.reset();
             l->next.reset();
             l->head.reset();
             l->tail.reset();
             return 0;
         })},
        {0, nullptr}};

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

    nb::class_<LevelObj>(m, "CacheLevel", nb::type_slots(slots),
                         "One level of an LRU: a chain of nodes from head to tail, with its size and count.")
        .def(
            "__init__",
            [](LevelObj* self, nb::handle prev, nb::handle next, nb::handle head, nb::handle tail,
               nb::handle level, nb::handle size, nb::handle count) {
                const char* fn = "CacheLevel";
                nb::object p = free_link<LevelObj>(prev, fn, "prev", "CacheLevel or None");
                nb::object n = free_link<LevelObj>(next, fn, "next", "CacheLevel or None");
                nb::object h = free_link<NodeObj>(head, fn, "head", "CacheNode or None");
                nb::object t = free_link<NodeObj>(tail, fn, "tail", "CacheNode or None");
                const std::int64_t lv = as_int(level, fn, "level");
                const std::int64_t sz = as_int(size, fn, "size");
                const std::int64_t ct = as_int(count, fn, "count");
                LevelObj* made = new (self) LevelObj();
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
                s.level = as_int(v, "level", "level");
            })
        .def_prop_rw(
            "size", [](const LevelObj& s) { return s.bound() ? s.native().size : s.size; },
            [](LevelObj& s, nb::handle v) {
                if (s.bound()) read_only("level size");
                s.size = as_int(v, "size", "size");
            })
        .def_prop_rw(
            "count", [](const LevelObj& s) { return s.bound() ? s.native().count : s.count; },
            [](LevelObj& s, nb::handle v) {
                if (s.bound()) read_only("level count");
                s.count = as_int(v, "count", "count");
            })
        .def(
            "appendTail",
            [](LevelObj& self, nb::handle key, nb::handle size) -> nb::object {
                const std::string_view k = as_text(key, "appendTail", "key");
                const std::int64_t sz = as_int(size, "appendTail", "size");
                if (!self.bound()) return FreeChain::append_tail(&self, nb::borrow(key), sz);
                self.core->tainted = true;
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
                NativeChain::remove_for_move(&self.native(), node.node);
            },
            nb::arg("mv").none(), "Take the node `mv` out of this level, leaving it detached.")
        .def(
            "prependHead",
            [](LevelObj& self, nb::handle key, nb::handle size) -> nb::object {
                const std::string_view k = as_text(key, "prependHead", "key");
                const std::int64_t sz = as_int(size, "prependHead", "size");
                if (!self.bound()) return FreeChain::prepend_head(&self, nb::borrow(key), sz);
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
                NativeChain::prepend_head_node(&self.native(), node.node);
            },
            nb::arg("new").none(), "Place the detached node `new` at the head.")
        .def(
            "removeTail",
            [](LevelObj& self) -> nb::object {
                if (!self.bound()) return FreeChain::remove_tail(&self);
                self.core->tainted = true;
                return node_view(self.core, NativeChain::remove_tail(&self.native()));
            },
            "Take the tail node out and return it detached; None when the level is empty.")
        .def(
            "evict",
            [](LevelObj& self, nb::handle target) -> nb::list {
                const std::int64_t t = as_int(target, "evict", "targetCapacity");
                if (!self.bound()) {
                    nb::list out;
                    for (nb::object& n : FreeChain::evict(&self, t)) out.append(n);
                    return out;
                }
                self.core->tainted = true;
                return node_list(self, NativeChain::evict(&self.native(), t, self.core->walk_limit()));
            },
            nb::arg("targetCapacity").none(),
            "Trim the level to `targetCapacity`: tail nodes go to the head of the level below, or leave "
            "from level 0 (at most 26 per call); returns the nodes that left.")
        .def("__repr__", [](nb::handle self) {
            return vk::format("CacheLevel(level={}, size={}, count={})", self.attr("level"),
                              self.attr("size"), self.attr("count"));
        });
}

// ---- itemNode and keyCounter --------------------------------------------------------------

// `itemNode`: the key index of a store, read like a map from key to `CacheNode`.
struct IndexObj {
    std::shared_ptr<Core> core = std::make_shared<Core>();
};

// `keyCounter`: hits per key not yet written to the table, read like a counter. It keeps its
// own counts until a store takes it up; from then on it shows the store's pending hits.
struct CounterObj {
    std::shared_ptr<Counts> own = std::make_shared<Counts>();
    std::shared_ptr<Core> core;

    std::vector<std::pair<std::string, std::int64_t>> entries() const {
        if (core) return core->pending_counts();
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& e : own->entries()) out.emplace_back(e.key, e.count);
        return out;
    }
    std::optional<std::int64_t> get(std::string_view key) const {
        if (!core) return own->contains(key) ? std::optional<std::int64_t>(own->get(key)) : std::nullopt;
        if (const NodeId id = core->find(key)) {
            const Node* node = at(id);
            return node->pending ? std::optional<std::int64_t>(node->pending) : std::nullopt;
        }
        auto left = core->orphans.find(std::string(key));
        return left != core->orphans.end() ? std::optional<std::int64_t>(left->second) : std::nullopt;
    }
    void set(std::string_view key, std::int64_t count) {
        if (!core) return own->set(key, count);
        if (const NodeId id = core->find(key)) {
            Node* node = at(id);
            if (count < 0 || count > UINT32_MAX) {
                vk::raise(PyExc_ValueError, "a pending count is from 0 to {}, not {}", UINT32_MAX, count);
            }
            node->pending = 0;
            core->count_hits(node, count);
        } else {
            core->orphans[std::string(key)] = count;
        }
    }
    bool erase(std::string_view key) {
        if (!core) return own->erase(key);
        if (const NodeId id = core->find(key); id && at(id)->pending) {
            at(id)->pending = 0;
            return true;
        }
        return core->orphans.erase(std::string(key)) > 0;
    }
    void clear() {
        if (!core) return own->clear();
        for (Node* node : core->dirty) node->pending = 0;
        core->dirty.clear();
        core->orphans.clear();
    }
    // Hands its counts to `store` and shows the store's from now on.
    void join(const std::shared_ptr<Core>& store) {
        if (core) vk::raise(PyExc_ValueError, "S4LRU(): keyCounter belongs to another LRU");
        const auto counts = entries();
        core = store;
        own.reset();
        for (const auto& [key, count] : counts) set(key, count);
    }
};

std::vector<NodeId> index_nodes(const Core& core) {
    std::vector<NodeId> nodes;
    nodes.reserve(core.index.size());
    for (std::size_t i = 0; i < core.index.capacity(); ++i) {
        if (const NodeId n = core.index.slot(i)) nodes.push_back(n);
    }
    return nodes;
}

void bind_maps(nb::module_& m) {
    nb::class_<IndexObj>(m, "NodeIndex", "The key index of an S4LRU: each key held, with its CacheNode.")
        .def(nb::init<>())
        .def("__len__", [](const IndexObj& s) { return s.core->index.size(); })
        .def(
            "__contains__",
            [](const IndexObj& s, nb::handle key) {
                if (!PyUnicode_Check(key.ptr())) return false;
                const std::string_view k = as_text(key, "__contains__", "key");
                return s.core->index.find(k, halvix::lru::hash_text(k)) != 0;
            },
            nb::arg("key").none())
        .def(
            "__getitem__",
            [](const IndexObj& s, nb::handle key) {
                NodeId n = 0;
                if (PyUnicode_Check(key.ptr())) {
                    const std::string_view k = as_text(key, "__getitem__", "key");
                    n = s.core->index.find(k, halvix::lru::hash_text(k));
                }
                if (n == 0) vk::raise_object(nb::handle(PyExc_KeyError)(key));
                return node_view(s.core, n);
            },
            nb::arg("key").none())
        .def(
            "get",
            [](const IndexObj& s, nb::handle key, nb::handle dflt) -> nb::object {
                if (!PyUnicode_Check(key.ptr())) return nb::borrow(dflt);
                const std::string_view k = as_text(key, "get", "key");
                const NodeId n = s.core->index.find(k, halvix::lru::hash_text(k));
                return n ? node_view(s.core, n) : nb::borrow(dflt);
            },
            nb::arg("key").none(), nb::arg("default").none() = nb::none())
        .def("keys",
             [](const IndexObj& s) {
                 nb::list out;
                 for (NodeId n : index_nodes(*s.core)) out.append(text(at(n)->key));
                 return out;
             })
        .def("values",
             [](const IndexObj& s) {
                 nb::list out;
                 for (NodeId n : index_nodes(*s.core)) out.append(node_view(s.core, n));
                 return out;
             })
        .def("items",
             [](const IndexObj& s) {
                 nb::list out;
                 for (NodeId n : index_nodes(*s.core))
                     out.append(nb::make_tuple(text(at(n)->key), node_view(s.core, n)));
                 return out;
             })
        .def("__iter__", [](nb::handle self) { return nb::iter(self.attr("keys")()); })
        .def("__repr__",
             [](const IndexObj& s) { return vk::format("NodeIndex(<{} keys>)", s.core->index.size()); });
    vk::import("collections.abc").attr("Mapping").attr("register")(m.attr("NodeIndex"));

    nb::class_<CounterObj>(m, "KeyCounter", "Pending hits per key; a key never counted reads 0.")
        .def(nb::init<>())
        .def("__len__", [](const CounterObj& s) { return s.entries().size(); })
        .def(
            "__contains__",
            [](const CounterObj& s, nb::handle key) {
                return PyUnicode_Check(key.ptr()) && s.get(as_text(key, "__contains__", "key")).has_value();
            },
            nb::arg("key").none())
        .def(
            "__getitem__",
            [](const CounterObj& s, nb::handle key) -> std::int64_t {
                if (!PyUnicode_Check(key.ptr())) return 0;
                return s.get(as_text(key, "__getitem__", "key")).value_or(0);
            },
            nb::arg("key").none())
        .def(
            "get",
            [](const CounterObj& s, nb::handle key, nb::handle dflt) -> nb::object {
                if (!PyUnicode_Check(key.ptr())) return nb::borrow(dflt);
                const auto found = s.get(as_text(key, "get", "key"));
                return found ? nb::object(nb::int_(*found)) : nb::borrow(dflt);
            },
            nb::arg("key").none(), nb::arg("default").none() = nb::none())
        .def(
            "__setitem__",
            [](CounterObj& s, nb::handle key, nb::handle value) {
                s.set(as_text(key, "__setitem__", "key"), as_int(value, "__setitem__", "value"));
            },
            nb::arg("key").none(), nb::arg("value").none())
        .def(
            "__delitem__",
            [](CounterObj& s, nb::handle key) {
                if (!PyUnicode_Check(key.ptr()) || !s.erase(as_text(key, "__delitem__", "key"))) {
                    vk::raise_object(nb::handle(PyExc_KeyError)(key));
                }
            },
            nb::arg("key").none())
        .def("clear", [](CounterObj& s) { s.clear(); })
        .def("keys",
             [](const CounterObj& s) {
                 nb::list out;
                 for (const auto& [key, count] : s.entries()) out.append(text(key));
                 return out;
             })
        .def("values",
             [](const CounterObj& s) {
                 nb::list out;
                 for (const auto& [key, count] : s.entries()) out.append(count);
                 return out;
             })
        .def("items",
             [](const CounterObj& s) {
                 nb::list out;
                 for (const auto& [key, count] : s.entries()) out.append(nb::make_tuple(text(key), count));
                 return out;
             })
        .def("__iter__", [](nb::handle self) { return nb::iter(self.attr("keys")()); })
        .def(
            "__eq__",
            [](nb::handle self, nb::handle other) -> nb::object {
                if (!nb::isinstance<nb::dict>(other) && !nb::isinstance<CounterObj>(other)) {
                    return nb::borrow(Py_NotImplemented);
                }
                return vk::builtin("dict")(self.attr("items")())
                               .equal(vk::builtin("dict")(other.attr("items")()))
                           ? nb::borrow(Py_True)
                           : nb::borrow(Py_False);
            },
            nb::arg("other").none())
        .def("__repr__", [](nb::handle self) {
            return vk::format("KeyCounter({})", nb::repr(vk::builtin("dict")(self.attr("items")())));
        });
    vk::import("collections.abc").attr("MutableMapping").attr("register")(m.attr("KeyCounter"));
}

// ---- S4LRU ----------------------------------------------------------------------------------

// The store's index object: `itemNode`, looked up by an interned name (this is the hit path).
IndexObj& index_of(nb::handle self) {
    static PyObject* const name = PyUnicode_InternFromString("itemNode");
    nb::object index = nb::steal(PyObject_GetAttr(self.ptr(), name));
    if (!index.is_valid()) throw nb::python_error();
    if (!nb::isinstance<IndexObj>(index)) wrong_type("S4LRU", "itemNode", "NodeIndex", index);
    return *nb::inst_ptr<IndexObj>(index);  // `self` keeps it alive while no Python code runs
}

std::shared_ptr<Core> core_of(nb::handle self) {
    return index_of(self).core;
}

// Holds the store's Python-visible thread lock for a scope.
class LockGuard {
  public:
    explicit LockGuard(nb::handle self) : lock_(self.attr("lock")) { lock_.attr("acquire")(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { release(); }
    void release() {
        if (!lock_.is_valid()) return;
        nb::object lock = std::move(lock_);
        PyObject* done = PyObject_CallMethod(lock.ptr(), "release", nullptr);
        if (done == nullptr) PyErr_WriteUnraisable(lock.ptr());
        Py_XDECREF(done);
    }

  private:
    nb::object lock_;
};

// Runs one statement with values bound by `bind` (connection mutex held).
template <typename Bind>
sqlite::Failure run(sqlite::Connection& db, std::string_view sql, Bind&& bind) {
    sqlite::Failure failure;
    bool owned = false;
    sqlite3_stmt* stmt = db.prepare(sql, failure, owned);
    if (failure || stmt == nullptr) return failure;
    int rc = bind(stmt);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) failure = db.failure(rc);
    sqlite::Connection::release(stmt, owned);
    return failure;
}

int bind_key(sqlite3_stmt* stmt, int index, std::string_view key) {
    return sqlite3_bind_text64(stmt, index, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Ends a transaction that failed part way, so later statements do not silently join it.
void roll_back(sqlite::Connection& db) {
    if (!sqlite3_get_autocommit(db.handle())) sqlite::exec_plain(db, "ROLLBACK");
}

std::int64_t level_boost(std::int64_t size) {
    if (size < 1048576) return 4;
    if (size < 2097152) return 3;
    if (size < 3145728) return 2;
    return 1;
}

// A hit: the node climbs by `step`, capped at the top level, and the hit is counted.
void climb(Core& core, NodeId id, std::int64_t step) {
    Node* node = at(id);
    const std::int64_t level = level_of(node);
    NativeChain::remove_for_move(&core.level(level), id);
    NativeChain::prepend_head_node(&core.level(std::min<std::int64_t>(level + step, core.highest)), id);
    core.count_hits(node, 1);
}

void record_access(nb::handle self, nb::handle key, nb::handle size, bool boost) {
    const char* fn = boost ? "incrementBoost" : "increment";
    const std::string_view k = as_key(key, fn);
    const std::int64_t sz = as_int(size, fn, "size");
    const std::size_t hash = halvix::lru::hash_text(k);
    const std::int64_t step = boost ? level_boost(sz) : 1;
    Core& hot = *index_of(self).core;
    if (const NodeId node = hot.index.find(k, hash)) return climb(hot, node, step);
    const std::shared_ptr<Core> core = core_of(self);  // held: Python code may run from here on

    // A new key enters memory and the table under the lock, so that an eviction in another
    // thread cannot delete its row before the row exists.
    LockGuard guard(self);
    if (const NodeId node = core->index.find(k, hash)) return climb(*core, node, step);  // added meanwhile
    const std::int64_t start = boost ? std::min(step - 1, core->highest) : 0;
    NativeLevel& level = core->level(start);
    self.attr("size") = self.attr("size") + nb::borrow(size);
    const NodeId node = NativeChain::append_tail(&level, k, sz);
    core->index.insert(node, hash);
    if (!core->orphans.empty()) {
        if (auto left = core->orphans.find(std::string(k)); left != core->orphans.end()) {
            core->count_hits(at(node), left->second);
            core->orphans.erase(left);
        }
    }

    const std::string key_copy(k);
    sqlite::Failure failure;
    {
        sqlite::Hold hold(*core->db);
        nb::gil_scoped_release unlocked;  // the store's memory is consistent; only the row is left
        failure = run(*core->db, boost ? kInsertAt : kInsert, [&](sqlite3_stmt* stmt) {
            int rc = bind_key(stmt, 1, key_copy);
            if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, sz);
            if (rc == SQLITE_OK && boost) rc = sqlite3_bind_int64(stmt, 3, start);
            return rc;
        });
    }
    guard.release();
    if (failure) sqlite::raise(failure);
}

// Puts nodes that level 0 gave up back at its tail, in their old order.
void restore_tail(NativeLevel& level, const std::vector<NodeId>& left) {
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
        const NodeId id = *it;
        Node* node = at(id);
        level.size += node->size;
        level.count += 1;
        if (level.tail != 0) {
            at(level.tail)->next = id;
            node->prev = level.tail;
        } else {
            level.head = id;
        }
        level.tail = id;
        halvix::lru::set_level(node, level.number);
    }
}

nb::list evict(nb::handle self) {
    const std::shared_ptr<Core> core = core_of(self);
    const std::int64_t target = saturated(self.attr("capacityPerLevel"));
    nb::list result;
    LockGuard guard(self);
    // Taken before anything changes: from here the interpreter lock is kept to the end, so
    // no other thread sees nodes that are out of their level but still indexed.
    sqlite::Hold hold(*core->db);
    for (NativeLevel& level : core->levels) {
        const std::vector<NodeId> left = NativeChain::evict(&level, target, core->walk_limit());
        if (left.empty()) continue;

        sqlite::Failure failure = sqlite::exec_plain(*core->db, "BEGIN");
        for (std::size_t i = 0; !failure && i < left.size(); ++i) {
            failure = run(*core->db, kDelete,
                          [&](sqlite3_stmt* stmt) { return bind_key(stmt, 1, at(left[i])->key); });
        }
        if (!failure) failure = sqlite::exec_plain(*core->db, "COMMIT");
        if (failure) {
            roll_back(*core->db);
            restore_tail(level, left);
            sqlite::raise(failure);
        }

        std::int64_t gone = 0;
        for (const NodeId id : left) {
            const Node* node = at(id);
            result.append(text(node->key));
            const std::size_t hash = halvix::lru::hash_text(node->key);
            if (core->index.find(node->key, hash) == id) core->index.erase(node->key, hash);
            gone += node->size;
            core->retire(id);
        }
        self.attr("size") = self.attr("size") - nb::int_(gone);
        if (nb::len(result) > 25) break;
    }
    return result;
}

// Puts counts taken for a flush back where they came from (the flush did not happen).
void restore_counts(Core& core, const std::vector<std::pair<std::string, std::int64_t>>& taken) {
    for (const auto& [key, count] : taken) {
        if (const NodeId id = core.find(key)) {
            core.count_hits(at(id), count);
        } else {
            core.orphans[key] += count;
        }
    }
}

void flush_counters(nb::handle self) {
    const std::shared_ptr<Core> core = core_of(self);
    struct Update {
        std::int64_t count;
        std::string key;
        std::int64_t level;
    };
    LockGuard guard(self);
    // Take the counts now: hits that arrive while the transaction runs wait for the next flush.
    std::vector<std::pair<std::string, std::int64_t>> taken;
    std::vector<Update> updates;
    for (Node* node : core->dirty) {
        if (node->pending == 0) continue;
        taken.emplace_back(std::string(node->key.view()), node->pending);
        updates.push_back({node->pending, std::string(node->key.view()), level_of(node)});
        node->pending = 0;
    }
    core->dirty.clear();
    for (const auto& [key, count] : core->orphans) taken.emplace_back(key, count);  // no node: dropped
    core->orphans.clear();

    sqlite::Failure failure;
    {
        sqlite::Hold hold(*core->db);
        nb::gil_scoped_release unlocked;  // the updates are copies; the chains are not touched
        failure = sqlite::exec_plain(*core->db, "BEGIN");
        if (!failure) {
            for (const Update& u : updates) {
                // A key whose update fails is skipped: the others still reach the table.
                run(*core->db, kFlush, [&](sqlite3_stmt* stmt) {
                    int rc = sqlite3_bind_int64(stmt, 1, u.count);
                    if (rc == SQLITE_OK) rc = bind_key(stmt, 2, u.key);
                    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, u.level);
                    if (rc == SQLITE_OK) rc = bind_key(stmt, 4, u.key);
                    return rc;
                });
            }
            failure = sqlite::exec_plain(*core->db, "COMMIT");
            if (failure) roll_back(*core->db);
        }
    }
    if (failure) {
        restore_counts(*core, taken);
        sqlite::raise(failure);
    }
}

void reload(nb::handle self, Core& core) {
    sqlite::Hold hold(*core.db);
    sqlite::Failure failure;
    bool owned = false;
    sqlite3_stmt* stmt = core.db->prepare(kReload, failure, owned);
    if (failure) sqlite::raise(failure);
    std::int64_t total = 0;
    struct Finish {
        sqlite3_stmt* stmt;
        bool owned;
        ~Finish() { sqlite::Connection::release(stmt, owned); }
    } finish{stmt, owned};
    auto number = [](sqlite3_stmt* s, int col, const char* what) -> std::int64_t {
        const int type = sqlite3_column_type(s, col);
        if (type == SQLITE_INTEGER) return sqlite3_column_int64(s, col);
        if (type == SQLITE_FLOAT) return static_cast<std::int64_t>(sqlite3_column_double(s, col));
        vk::raise(PyExc_TypeError, "a stored {} must be a number", what);
    };
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT)
            vk::raise(PyExc_TypeError, "a stored key must be text");
        const std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        const std::int64_t size = number(stmt, 1, "size");
        // Levels above the top land in the top level; the store never writes one below 0.
        const std::int64_t level = std::clamp<std::int64_t>(number(stmt, 2, "level"), 0, core.highest);
        const NodeId node = NativeChain::prepend_head(&core.level(level), key, size);
        core.index.insert(node, halvix::lru::hash_text(at(node)->key));
        total += size;
    }
    if (rc != SQLITE_DONE) sqlite::raise(core.db->failure(rc));
    self.attr("size") = self.attr("size") + nb::int_(total);
}

nb::object whole_number(nb::handle value, const char* arg) {
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return nb::borrow(value);
    if (PyFloat_Check(value.ptr())) return vk::builtin("int")(value);
    wrong_type("S4LRU", arg, "int", value);
}

void post_init(nb::handle self) {
    const std::string name(as_text(self.attr("name"), "S4LRU", "name"));
    self.attr("capacity") = whole_number(self.attr("capacity"), "capacity");
    nb::object level_count = whole_number(self.attr("levelCount"), "levelCount");
    self.attr("levelCount") = level_count;
    const std::int64_t levels = nb::cast<std::int64_t>(level_count);
    if (levels < 0) vk::raise(PyExc_ValueError, "S4LRU(): levelCount must not be negative, not {}", levels);

    nb::object index = self.attr("itemNode");
    if (!nb::isinstance<IndexObj>(index)) {
        if (nb::len(index) != 0) wrong_type("S4LRU", "itemNode", "a new NodeIndex", index);
        index = nb::cast(IndexObj{});
        self.attr("itemNode") = index;
    }
    std::shared_ptr<Core> core = nb::inst_ptr<IndexObj>(index)->core;
    if (core->set_up || core->index.size() != 0) {
        vk::raise(PyExc_ValueError, "S4LRU(): itemNode must be a new NodeIndex, not one of another LRU");
    }

    nb::object counter = self.attr("keyCounter");
    if (!nb::isinstance<CounterObj>(counter)) {
        CounterObj converted;
        for (nb::handle item : counter.attr("items")()) {
            converted.set(as_text(item[0], "S4LRU", "keyCounter"), as_int(item[1], "S4LRU", "keyCounter"));
        }
        counter = nb::cast(std::move(converted), nb::rv_policy::move);
        self.attr("keyCounter") = counter;
    }
    core->make_levels(levels);
    nb::list level_list;
    for (std::int64_t i = 0; i < levels; ++i) level_list.append(level_view(core, i));
    self.attr("levels") = level_list;
    self.attr("highestLevel") = nb::int_(levels - 1);
    self.attr("lock") = vk::import("threading").attr("Lock")();

    core->db = std::make_shared<sqlite::Connection>("sn4lru-" + name + ".sqlite");
    self.attr("state") = sqlite::PyConnection<LruDatabase>{core->db};
    auto cursor = std::make_shared<sqlite::Cursor>(core->db);
    self.attr("cursor") = sqlite::PyCursor<LruDatabase>{cursor};
    cursor->execute(kCreate, nb::handle());

    nb::object per_level = nb::steal(PyNumber_FloorDivide(self.attr("capacity").ptr(), level_count.ptr()));
    if (!per_level.is_valid()) throw nb::python_error();
    self.attr("capacityPerLevel") = per_level;

    reload(self, *core);
    // Counts given to the constructor belong to the keys as reloaded.
    nb::inst_ptr<CounterObj>(counter)->join(core);
}

std::string grouped(nb::handle number) {
    return nb::cast<std::string>(vk::builtin("format")(number, ","));
}

void print_store(nb::handle self, nb::handle msg, nb::handle logger) {
    const std::string_view heading = as_text(msg, "repr", "msg");
    const std::shared_ptr<Core> core = core_of(self);
    // Lines are made first, so a logger that changes the store cannot pull a node away mid-walk.
    std::vector<std::string> lines;
    if (!heading.empty()) lines.push_back("============== " + std::string(heading) + " ==============");
    lines.push_back("LRU " + vk::str(self.attr("name")) + " capacity " + grouped(self.attr("capacity")) +
                    "; size " + grouped(self.attr("size")) + "; count " + grouped(self.attr("count")));
    for (std::size_t i = 0; i < core->levels.size(); ++i) {
        const NativeLevel& level = core->levels[i];
        const std::string prefix = "[" + std::to_string(i) + "] ";
        lines.push_back(prefix + "size " + std::to_string(level.size) + " count " +
                        std::to_string(level.count));
        std::size_t steps = 0;
        for (NodeId id = level.head; id != 0 && steps < core->walk_limit(); id = at(id)->next, ++steps) {
            const Node* n = at(id);
            lines.push_back(prefix + std::to_string(level_of(n)) + " " + std::to_string(n->size) + " " +
                            std::string(n->key.view()));
        }
    }
    for (const std::string& line : lines) logger(text(line));
}

void bind_store(nb::module_& m) {
    vk::Record(m, "S4LRU")
        .doc(
            "Segmented LRU of keys and sizes, kept in the SQLite file \"sn4lru-<name>.sqlite\": new keys "
            "enter low, hits promote a key a level, evict() trims each level to its share and hands back "
            "the keys that left level 0.")
        .field("name")
        .field("capacity")
        .field("levelCount", nb::int_(4))
        .field_factory("itemNode", m.attr("NodeIndex"))
        .field("size", nb::int_(0))
        .field("capacityPerLevel", nb::int_(0))
        .field_factory("keyCounter", m.attr("makeKeyCounter"))
        .post_init(&post_init)
        .method(
            "evictCheck", [](nb::handle self) { return self.attr("size") > self.attr("capacity"); },
            "Whether the store as a whole is over its capacity.")
        .property(
            "count",
            [](nb::handle self) {
                std::int64_t total = 0;
                for (const NativeLevel& level : core_of(self)->levels) total += level.count;
                return total;
            },
            "The number of keys held.")
        .method(
            "increment",
            [](nb::handle self, nb::handle key, nb::handle size) { record_access(self, key, size, false); },
            nb::arg("key").none(), nb::arg("size").none(),
            "Record an access: a new key enters at the tail of level 0, a held one moves up a level.")
        .method(
            "incrementBoost",
            [](nb::handle self, nb::handle key, nb::handle size) { record_access(self, key, size, true); },
            nb::arg("key").none(), nb::arg("size").none(),
            "Record an access weighted by size: small keys start and climb higher than large ones.")
        .method("evict", &evict, "Trim every level to its share; returns the keys that left the store.")
        .method("flushCounters", &flush_counters,
                "Write the pending hit counts and current levels to the table.")
        .method("repr", &print_store, nb::arg("msg").none() = "", nb::arg("logger") = vk::builtin("print"),
                "Write the store, level by level and node by node, one line per `logger` call.")
        .build();
}

}  // namespace

VK_MODULE(s4lru, m) {
    m.doc() = "Segmented LRU of keys and sizes, persisted in SQLite.";
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const halvix::lru::ChainAssertion&) {
            PyErr_SetNone(PyExc_AssertionError);
        }
    });
    sqlite::bind_types<LruDatabase>(m);
    bind_node(m);
    bind_level(m);
    bind_maps(m);
    m.def(
        "makeKeyCounter", [] { return CounterObj{}; },
        "A new, empty KeyCounter: the default of S4LRU.keyCounter.");
    bind_store(m);
}
