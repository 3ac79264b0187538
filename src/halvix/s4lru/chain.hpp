// The chains of a segmented LRU: nodes in doubly linked levels, and the list operations on
// them, written once for any node representation (the store's native nodes, and the
// free-standing Python-made ones).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::lru {

// A key's text: up to 28 bytes inside the node, longer ones on the heap. Most keys fit, so
// reading a key costs no second cache miss and no allocation.
class KeyText {
  public:
    KeyText() = default;
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    ~KeyText() { clear(); }

    std::string_view view() const { return {len_ <= kInline ? buf_ : heap(), len_}; }
    operator std::string_view() const { return view(); }

    // `text` is at most UINT32_MAX bytes (the store refuses longer keys).
    void assign(std::string_view text) {
        clear();
        if (text.size() <= kInline) {
            std::memcpy(buf_, text.data(), text.size());
        } else {
            char* copy = new char[text.size()];
            std::memcpy(copy, text.data(), text.size());
            std::memcpy(buf_, &copy, sizeof copy);
        }
        len_ = static_cast<std::uint32_t>(text.size());
    }
    void clear() {
        if (len_ > kInline) delete[] heap();
        len_ = 0;
    }

  private:
    static constexpr std::size_t kInline = 28;
    char* heap() const {
        char* p = nullptr;
        std::memcpy(&p, buf_, sizeof p);
        return p;
    }
    std::uint32_t len_ = 0;
    char buf_[kInline];
};

// One key held by a store: its links, size, level, hits not yet written to the table, and
// key, in 64 bytes; a store holds millions of them.
struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    std::int64_t size = 0;
    std::int32_t level = 0;
    std::uint32_t pending = 0;
    KeyText key;
};
static_assert(sizeof(Node) == 64);

struct Level {
    Node* head = nullptr;
    Node* tail = nullptr;
    std::int64_t number = 0;
    std::int64_t size = 0;
    std::int64_t count = 0;
};

// Nodes in chunks, reused through a free list: no allocation per key, no allocator
// overhead per node. Every slot always holds a constructed node.
class Arena {
  public:
    Node* make(std::string_view key, std::int64_t size, std::int64_t level) {
        Node* node = free_;
        if (node != nullptr) {
            free_ = node->next;
        } else {
            if (chunks_.empty() || used_ == kChunk) {
                chunks_.push_back(std::make_unique<Node[]>(kChunk));
                used_ = 0;
            }
            node = &chunks_.back()[used_++];
        }
        node->prev = node->next = nullptr;
        node->level = static_cast<std::int32_t>(level);
        node->size = size;
        node->pending = 0;
        node->key.assign(key);
        ++live_;
        return node;
    }

    void release(Node* node) {
        node->key.clear();
        node->prev = nullptr;
        node->next = free_;
        free_ = node;
        --live_;
    }

    std::size_t live() const { return live_; }

  private:
    static constexpr std::size_t kChunk = 4096;
    std::vector<std::unique_ptr<Node[]>> chunks_;
    std::size_t used_ = kChunk;
    Node* free_ = nullptr;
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
    using N = Node*;
    using L = NativeLevel*;
    using Key = std::string_view;

    static N make(L l, Key key, std::int64_t size) { return l->arena->make(key, size, l->number); }
    static N none() { return nullptr; }
    static bool null(N n) { return n == nullptr; }
    static bool null_level(L l) { return l == nullptr; }
    static bool same(N a, N b) { return a == b; }
    static N prev(N n) { return n->prev; }
    static N next(N n) { return n->next; }
    static void set_prev(N n, N p) { n->prev = p; }
    static void set_next(N n, N p) { n->next = p; }
    static std::int64_t size(N n) { return n->size; }
    static void set_level(N n, std::int64_t v) { n->level = static_cast<std::int32_t>(v); }
    static N head(L l) { return l->head; }
    static N tail(L l) { return l->tail; }
    static void set_head(L l, N n) { l->head = n; }
    static void set_tail(L l, N n) { l->tail = n; }
    static std::int64_t number(L l) { return l->number; }
    static std::int64_t level_size(L l) { return l->size; }
    static void add(L l, std::int64_t size, std::int64_t count) {
        l->size += size;
        l->count += count;
    }
    static L lower(L l) { return l->below; }
};

}  // namespace halvix::lru
