// Object references and counts in one run of machine words, for a hot walk that records what it
// read and later checks a second walk against it word by word.
//
//   vk::RefWords words;
//   words.object(v, /*marked=*/true);  // holds a reference to v: its word is its address | kMarked
//   words.count(3);                    // a count: (3 << 1) | kCount
//   if (words.at(0)[0] == vk::RefWords::object_word(v, true)) ...
//   words.truncate(1);                 // drops the words past the first, releasing what they held
//
// A word of an object owns one reference to it; a count owns nothing. The words move but never
// copy (a copy would own each reference twice). `take` moves a run of another instance's words
// over with the references they hold; there they read as counts from then on.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vk {

class RefWords {
  public:
    static constexpr std::uintptr_t kCount = 1, kMarked = 2;
    static_assert(alignof(PyObject) >= 4, "an object's address leaves two bits for the marks");

    static std::uintptr_t object_word(PyObject* v, bool marked) noexcept {
        return reinterpret_cast<std::uintptr_t>(v) | (marked ? kMarked : 0);
    }
    static std::uintptr_t count_word(std::size_t n) noexcept {
        return (static_cast<std::uintptr_t>(n) << 1) | kCount;
    }

    RefWords() = default;
    RefWords(RefWords&& other) noexcept : words_(std::exchange(other.words_, {})) {}
    RefWords& operator=(RefWords&& other) noexcept {
        if (this != &other) {
            truncate(0);
            words_ = std::exchange(other.words_, {});
        }
        return *this;
    }
    RefWords(const RefWords&) = delete;
    RefWords& operator=(const RefWords&) = delete;
    ~RefWords() { truncate(0); }

    void object(PyObject* v, bool marked) {
        words_.push_back(object_word(v, marked));
        Py_INCREF(v);  // after the push: a push that throws leaves no reference behind
    }
    void count(std::size_t n) { words_.push_back(count_word(n)); }

    void take(RefWords& from, std::size_t begin, std::size_t end) {
        const auto first = from.words_.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = from.words_.begin() + static_cast<std::ptrdiff_t>(end);
        words_.insert(words_.end(), first, last);
        std::fill(first, last, kCount);
    }

    void truncate(std::size_t size) noexcept {
        while (words_.size() > size) {
            const std::uintptr_t word = words_.back();
            words_.pop_back();
            if ((word & kCount) == 0) Py_DECREF(reinterpret_cast<PyObject*>(word & ~kMarked));
        }
    }

    std::size_t size() const noexcept { return words_.size(); }
    void reserve(std::size_t size) { words_.reserve(size); }
    const std::uintptr_t* at(std::size_t index) const noexcept { return words_.data() + index; }

  private:
    std::vector<std::uintptr_t> words_;
};

}  // namespace vk
