// Open-addressing hash tables keyed by text, compact enough for millions of keys: a slot is
// one pointer or one index, the key itself lives in what the slot refers to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix::lru {

inline std::size_t hash_text(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// A set of slots (`Slot{}` is the empty slot) found by the text `key_of(slot)` gives.
// Linear probing with backward-shift deletion: no tombstones, so lookups stay short.
template <typename Slot, typename KeyOf>
class FlatTable {
  public:
    explicit FlatTable(KeyOf key_of = {}) : key_of_(std::move(key_of)) {}

    std::size_t size() const { return size_; }
    // Bumped by every insertion and erasure, so iterators can notice a change.
    std::uint64_t version() const { return version_; }

    Slot find(std::string_view key, std::size_t hash) const {
        if (slots_.empty()) return Slot{};
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot slot = slots_[i];
            if (slot == Slot{}) return Slot{};
            if (key_of_(slot) == key) return slot;
        }
    }

    // Puts `slot` under its key, replacing the slot held for an equal key; returns that one.
    Slot insert(Slot slot, std::size_t hash) {
        if ((size_ + 1) * 8 > slots_.size() * 7) grow();
        const std::string_view key = key_of_(slot);
        ++version_;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            if (slots_[i] == Slot{}) {
                slots_[i] = slot;
                ++size_;
                return Slot{};
            }
            if (key_of_(slots_[i]) == key) return std::exchange(slots_[i], slot);
        }
    }

    // Removes the slot held for `key`, if any; returns it.
    Slot erase(std::string_view key, std::size_t hash) {
        if (slots_.empty()) return Slot{};
        std::size_t i = hash & mask_;
        for (;; i = (i + 1) & mask_) {
            if (slots_[i] == Slot{}) return Slot{};
            if (key_of_(slots_[i]) == key) break;
        }
        const Slot removed = slots_[i];
        ++version_;
        --size_;
        // Shift later members of the probe run back into the hole.
        for (std::size_t hole = i, j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            if (slots_[j] == Slot{}) {
                slots_[hole] = Slot{};
                break;
            }
            const std::size_t home = hash_text(key_of_(slots_[j])) & mask_;
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        return removed;
    }

    void clear() {
        slots_.clear();
        size_ = 0;
        mask_ = 0;
        ++version_;
    }

    // Slot positions, for iteration: slot(i) for i < capacity(), skipping empty ones.
    std::size_t capacity() const { return slots_.size(); }
    Slot slot(std::size_t i) const { return slots_[i]; }

    std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

  private:
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2, Slot{});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot slot : old) {
            if (slot == Slot{}) continue;
            for (std::size_t i = hash_text(key_of_(slot)) & mask_;; i = (i + 1) & mask_) {
                if (slots_[i] == Slot{}) {
                    slots_[i] = slot;
                    break;
                }
            }
        }
    }

    KeyOf key_of_;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    std::uint64_t version_ = 0;
};

// Pending hit counts per key, in the order keys were first counted.
class Counts {
  public:
    Counts() : table_(KeyOfEntry{&entries_}) {}
    Counts(const Counts&) = delete;
    Counts& operator=(const Counts&) = delete;

    struct Entry {
        std::string key;
        std::int64_t count;
    };

    std::int64_t get(std::string_view key) const { return get(key, hash_text(key)); }
    std::int64_t get(std::string_view key, std::size_t hash) const {
        const std::uint32_t slot = table_.find(key, hash);
        return slot ? entries_[slot - 1].count : 0;
    }
    bool contains(std::string_view key) const { return table_.find(key, hash_text(key)) != 0; }

    void add(std::string_view key, std::size_t hash, std::int64_t n) {
        const std::uint32_t slot = table_.find(key, hash);
        if (slot) {
            entries_[slot - 1].count += n;
            return;
        }
        entries_.push_back({std::string(key), n});
        table_.insert(static_cast<std::uint32_t>(entries_.size()), hash);
    }
    void set(std::string_view key, std::int64_t n) {
        const std::size_t hash = hash_text(key);
        const std::uint32_t slot = table_.find(key, hash);
        if (slot) {
            entries_[slot - 1].count = n;
        } else {
            add(key, hash, n);
        }
    }
    // Removes `key`; false when it is not counted. Keeps the others in order.
    bool erase(std::string_view key) {
        const std::size_t hash = hash_text(key);
        const std::uint32_t slot = table_.find(key, hash);
        if (!slot) return false;
        entries_[slot - 1].count = 0;
        drop_settled();
        return true;
    }
    void clear() {
        entries_.clear();
        table_.clear();
    }
    // Drops the keys whose count has come down to 0 or below, keeping the others in order.
    void drop_settled() {
        std::erase_if(entries_, [](const Entry& e) { return e.count <= 0; });
        table_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            table_.insert(static_cast<std::uint32_t>(i + 1), hash_text(entries_[i].key));
        }
    }

    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::uint64_t version() const { return table_.version(); }

  private:
    struct KeyOfEntry {
        const std::vector<Entry>* entries;
        std::string_view operator()(std::uint32_t slot) const { return (*entries)[slot - 1].key; }
    };
    std::vector<Entry> entries_;
    FlatTable<std::uint32_t, KeyOfEntry> table_;
};

}  // namespace halvix::lru
