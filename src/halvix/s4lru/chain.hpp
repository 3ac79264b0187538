// The chains of a segmented LRU: nodes in doubly linked levels, and the list operations on
// them, written once for any node representation (the store's native nodes, and the
// free-standing Python-made ones).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvix::lru {

// A node's number: 32 bits where a pointer would take 64. 0 is no node.
using NodeId = std::uint32_t;

// A key's text: up to 25 bytes inside the node, longer ones on the heap (their length in
// front of them). Most keys fit, so reading a key costs no second cache miss.
class KeyText {
  public:
    KeyText() = default;
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    ~KeyText() { clear(); }

    std::string_view view() const {
        if (len_ != kOnHeap) return {buf_, len_};
        const char* block = heap();
        std::uint32_t n = 0;
        std::memcpy(&n, block, sizeof n);
        return {block + sizeof n, n};
    }
    operator std::string_view() const { return view(); }

    // `text` is at most UINT32_MAX bytes (the store refuses longer keys).
    void assign(std::string_view text) {
        clear();
        if (text.size() <= kInline) {
            std::memcpy(buf_, text.data(), text.size());
            len_ = static_cast<std::uint8_t>(text.size());
            return;
        }
        const auto n = static_cast<std::uint32_t>(text.size());
        char* block = new char[sizeof n + text.size()];
        std::memcpy(block, &n, sizeof n);
        std::memcpy(block + sizeof n, text.data(), text.size());
        std::memcpy(buf_, &block, sizeof block);
        len_ = kOnHeap;
    }
    void clear() {
        if (len_ == kOnHeap) delete[] heap();
        len_ = 0;
    }

  private:
    static constexpr std::size_t kInline = 25;
    static constexpr std::uint8_t kOnHeap = 0xff;
    char* heap() const {
        char* p = nullptr;
        std::memcpy(&p, buf_, sizeof p);
        return p;
    }
    std::uint8_t len_ = 0;
    char buf_[kInline];
};
static_assert(sizeof(KeyText) == 26);

// One key held by a store: its links, size, hits not yet written to the table, level and
// key, in 48 bytes; a store holds millions of them.
struct Node {
    NodeId prev = 0;
    NodeId next = 0;
    std::int64_t size = 0;
    std::uint32_t pending = 0;
    std::uint16_t level_bits = 0;  // the level, or kLevelElsewhere
    KeyText key;

    static constexpr std::uint16_t kLevelElsewhere = 0xffff;
};
static_assert(sizeof(Node) == 48);

// Levels from kLevelElsewhere up (stores of that many levels are rare) live in this table.
inline std::unordered_map<const Node*, std::int64_t>& far_levels() {
    static std::unordered_map<const Node*, std::int64_t> levels;
    return levels;
}

inline std::int64_t level_of(const Node* node) {
    if (node->level_bits != Node::kLevelElsewhere) return node->level_bits;
    return far_levels().at(node);
}

inline void set_level(Node* node, std::int64_t level) {
    if (node->level_bits == Node::kLevelElsewhere) far_levels().erase(node);
    if (level >= 0 && level < Node::kLevelElsewhere) {
        node->level_bits = static_cast<std::uint16_t>(level);
    } else {
        node->level_bits = Node::kLevelElsewhere;
        far_levels()[node] = level;
    }
}

// Every arena's chunks by number, so that an id finds its node wherever it lives: the id is
// the chunk's number and the place in it. The table is reserved whole (8 MiB of address
// space, of which only the pages in use are ever touched), so finding a node is one load.
// Used under the interpreter lock.
class Directory {
  public:
    static constexpr unsigned kShift = 12;
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;
    static constexpr std::size_t kChunks = std::size_t{1} << (32 - kShift);

    static Node* at(NodeId id) { return chunks_[id >> kShift] + (id & (kChunk - 1)); }

    // A number for `chunk` (never 0, so no node gets id 0).
    static std::uint32_t add(Node* chunk) {
        std::uint32_t number = 0;
        if (!free_numbers_.empty()) {
            number = free_numbers_.back();
            free_numbers_.pop_back();
        } else {
            if (next_number_ == kChunks) throw std::bad_alloc();
            number = next_number_++;
        }
        chunks_[number] = chunk;
        return number;
    }

    static void remove(std::uint32_t number) {
        chunks_[number] = nullptr;
        free_numbers_.push_back(number);
    }

  private:
    static inline Node* chunks_[kChunks] = {};
    static inline std::uint32_t next_number_ = 1;
    static inline std::vector<std::uint32_t> free_numbers_;
};

inline Node* at(NodeId id) {
    return Directory::at(id);
}

// a + b, held at the nearest end of int64 instead of overflowing. A store keeps the sizes it
// holds within int64 (Core::hold), so its levels never reach an end; a free-standing level,
// whose size a caller may set to anything, stops there.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

struct Level {
    NodeId head = 0;
    NodeId tail = 0;
    std::int64_t number = 0;
    std::int64_t size = 0;
    std::int64_t count = 0;
};

// Nodes in chunks, reused through a free list: no allocation per key, no allocator
// overhead per node. Every slot always holds a constructed node.
class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        if (!far_levels().empty()) {
            std::erase_if(far_levels(), [this](const auto& entry) { return owns(entry.first); });
        }
        for (const std::uint32_t number : numbers_) Directory::remove(number);
    }

    NodeId make(std::string_view key, std::int64_t size, std::int64_t level) {
        NodeId id = free_;
        Node* node = nullptr;
        if (id != 0) {
            node = at(id);
            free_ = node->next;
        } else {
            if (chunks_.empty() || used_ == Directory::kChunk) {
                chunks_.push_back(std::make_unique<Node[]>(Directory::kChunk));
                numbers_.push_back(Directory::add(chunks_.back().get()));
                used_ = 0;
            }
            id = (numbers_.back() << Directory::kShift) | static_cast<NodeId>(used_);
            node = &chunks_.back()[used_++];
        }
        node->prev = node->next = 0;
        set_level(node, level);
        node->size = size;
        node->pending = 0;
        node->key.assign(key);
        ++live_;
        return id;
    }

    void release(NodeId id) {
        Node* node = at(id);
        node->key.clear();
        set_level(node, 0);
        node->prev = 0;
        node->next = free_;
        free_ = id;
        --live_;
    }

    std::size_t live() const { return live_; }

  private:
    bool owns(const Node* node) const {
        for (const auto& chunk : chunks_) {
            if (node >= chunk.get() && node < chunk.get() + Directory::kChunk) return true;
        }
        return false;
    }

    std::vector<std::unique_ptr<Node[]>> chunks_;
    std::vector<std::uint32_t> numbers_;
    std::size_t used_ = Directory::kChunk;
    NodeId free_ = 0;
    std::size_t live_ = 0;
};

// A violated chain precondition; the binding turns it into an AssertionError.
struct ChainAssertion {};

// The list operations, over a traits type T that says how to reach a node's and a level's
// fields (`T::N` a node reference, `T::L` a level reference).
template <typename T>
struct Chain {
    using N = typename T::N;
    using L = typename T::L;

    static void append(N self, N added) {
        if (!T::null(T::next(self))) throw ChainAssertion{};
        T::set_next(self, added);
        T::set_prev(added, self);
    }

    static void prepend(N self, N added) {
        if (!T::null(T::prev(self))) throw ChainAssertion{};
        if (!T::null(T::prev(added))) throw ChainAssertion{};
        if (!T::null(T::next(added))) throw ChainAssertion{};
        T::set_prev(self, added);
        T::set_next(added, self);
    }

    static void remove(N self) {
        const N before = T::prev(self);
        const N after = T::next(self);
        if (!T::null(before)) T::set_next(before, after);
        if (!T::null(after)) T::set_prev(after, before);
        T::set_prev(self, T::none());
        T::set_next(self, T::none());
    }

    static N append_tail(L level, const typename T::Key& key, std::int64_t size) {
        N node = T::make(level, key, size);
        T::add(level, size, 1);
        if (!T::null(T::tail(level))) append(T::tail(level), node);
        if (T::null(T::head(level))) T::set_head(level, node);
        T::set_tail(level, node);
        return node;
    }

    static void remove_for_move(L level, N moved) {
        if (T::same(moved, T::head(level))) T::set_head(level, T::next(T::head(level)));
        if (T::same(moved, T::tail(level))) T::set_tail(level, T::prev(T::tail(level)));
        T::add(level, -T::size(moved), -1);
        remove(moved);
    }

    static N prepend_head(L level, const typename T::Key& key, std::int64_t size) {
        N node = T::make(level, key, size);
        prepend_head_node(level, node);
        return node;
    }

    static void prepend_head_node(L level, N added) {
        T::add(level, T::size(added), 1);
        T::set_level(added, T::number(level));
        if (!T::null(T::head(level))) prepend(T::head(level), added);
        if (T::null(T::tail(level))) T::set_tail(level, added);
        T::set_head(level, added);
    }

    static N remove_tail(L level) {
        const N old = T::tail(level);
        if (T::null(old)) return old;
        T::add(level, -T::size(old), -1);
        if (!T::null(T::prev(old))) {
            T::set_tail(level, T::prev(old));
        } else {
            T::set_tail(level, T::none());
            T::set_head(level, T::none());
        }
        remove(old);
        return old;
    }

    // Trims the level to `target`: tail nodes go to the head of the level below, or, from
    // level 0, leave (at most 26 per call). Returns those that left, tail first. An empty
    // level ends the loop whatever the target says.
    // `max_steps` bounds the loop where hand-made links might form a cycle.
    static std::vector<N> evict(L level, std::int64_t target, std::size_t max_steps = SIZE_MAX) {
        std::vector<N> left;
        const L lower = T::lower(level);
        for (std::size_t steps = 0; T::level_size(level) > target && steps < max_steps; ++steps) {
            N node = remove_tail(level);
            if (T::null(node)) break;
            if (!T::null_level(lower)) {
                prepend_head_node(lower, node);
            } else {
                left.push_back(node);
                if (left.size() > 25) break;
            }
        }
        return left;
    }
};

// Traits over the store's native nodes; a level knows the level below and where its
// store's nodes come from.
struct NativeLevel : Level {
    NativeLevel* below = nullptr;
    Arena* arena = nullptr;
};

struct NativeTraits {
    using N = NodeId;
    using L = NativeLevel*;
    using Key = std::string_view;

    static N make(L l, Key key, std::int64_t size) { return l->arena->make(key, size, l->number); }
    static N none() { return 0; }
    static bool null(N n) { return n == 0; }
    static bool null_level(L l) { return l == nullptr; }
    static bool same(N a, N b) { return a == b; }
    static N prev(N n) { return at(n)->prev; }
    static N next(N n) { return at(n)->next; }
    static void set_prev(N n, N p) { at(n)->prev = p; }
    static void set_next(N n, N p) { at(n)->next = p; }
    static std::int64_t size(N n) { return at(n)->size; }
    static void set_level(N n, std::int64_t v) { lru::set_level(at(n), v); }
    static N head(L l) { return l->head; }
    static N tail(L l) { return l->tail; }
    static void set_head(L l, N n) { l->head = n; }
    static void set_tail(L l, N n) { l->tail = n; }
    static std::int64_t number(L l) { return l->number; }
    static std::int64_t level_size(L l) { return l->size; }
    static void add(L l, std::int64_t size, std::int64_t count) {
        l->size = saturating_add(l->size, size);
        l->count += count;
    }
    static L lower(L l) { return l->below; }
};

}  // namespace halvix::lru
