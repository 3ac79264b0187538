// The pieces of halvix.s4lru its files share: argument checks, the native store (`Core`), the
// Python records of nodes and levels (views of a store's, or free-standing), and the binders of
// the module's classes. The module's own comment (s4lru.cpp) says how the store is laid out.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vk/vk.hpp>

#include "chain.hpp"
#include "table.hpp"

namespace halvix::lru {
namespace nb = nanobind;

// The store's SQLite connection (sqlite.hpp's, which only the store's file sees).
struct StoreDb;

// ---- argument checks ------------------------------------------------------------------------

[[noreturn]] void wrong_type(const char* fn, const char* arg, const char* wanted, nb::handle value);
std::int64_t as_int(nb::handle value, const char* fn, const char* arg);
std::string_view as_text(nb::handle value, const char* fn, const char* arg);
// A key: text of at most UINT32_MAX bytes of UTF-8.
std::string_view as_key(nb::handle value, const char* fn);
// A Python integer as int64, saturating (budgets beyond int64 are as good as unlimited).
std::int64_t saturated(nb::handle value);
nb::str text(std::string_view s);
[[noreturn]] void read_only(const char* what);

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
    std::shared_ptr<StoreDb> db;
    std::unordered_map<NodeId, PyObject*> node_views;  // live views, borrowed
    std::vector<PyObject*> level_views;                // live views, borrowed
    std::int64_t highest = -1;
    // The sum of the magnitudes of the sizes the store took in and still holds: it bounds every
    // level's size, so keeping it within int64 keeps each level's sum exact.
    std::uint64_t magnitude = 0;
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

    // Counts a size the store takes in; refused (OverflowError, nothing changed) when the sizes
    // held would pass what int64 holds, where the levels' sums would overflow.
    void hold(std::int64_t size, const char* fn) {
        const std::uint64_t grown = magnitude + magnitude_of(size);
        if (grown < magnitude || grown > static_cast<std::uint64_t>(INT64_MAX)) {
            vk::raise(PyExc_OverflowError,
                      "{}(): a size of {} would take the sizes this LRU holds past 2**63 - 1", fn, size);
        }
        magnitude = grown;
    }
    void let_go(std::int64_t size) { magnitude -= std::min(magnitude, magnitude_of(size)); }
    static std::uint64_t magnitude_of(std::int64_t size) {
        return size < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(size)
                        : static_cast<std::uint64_t>(size);
    }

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

nb::object node_view(const std::shared_ptr<Core>& core, NodeId node);
nb::object level_view(const std::shared_ptr<Core>& core, std::int64_t index);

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
        l->size = saturating_add(l->size, size);
        l->count = saturating_add(l->count, count);
    }
    static L lower(L l) { return null(l->prev) ? nullptr : nb::inst_ptr<LevelObj>(l->prev); }
};
using FreeChain = Chain<FreeTraits>;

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

NodeObj& node_arg(nb::handle value, const char* fn, const char* arg);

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

// ---- the module's classes --------------------------------------------------------------------

void bind_node(nb::module_& m);      // CacheNode (node.cpp)
void bind_level(nb::module_& m);     // CacheLevel (level.cpp)
void bind_maps(nb::module_& m);      // NodeIndex, KeyCounter (maps.cpp)
void bind_database(nb::module_& m);  // the database types of S4LRU.state (store.cpp)
void bind_store(nb::module_& m);     // S4LRU (store.cpp)

}  // namespace halvix::lru
