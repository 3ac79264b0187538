// Answer maps, the shape in which the product answers its user: what a command answers, a
// predicate template's report, a formula's failed result sent to web clients.
//
//   co_return product::answer({{"alias", name}, {"action", "set"}});
//   co_return product::error_answer("Unknown symbol: {}", sym);           // {"error": text}
//   co_return product::answer({{"symbol", sym}, product::error_entry("No data"), {"count", 0}});
//   product::add_error(answer, computed["error"]);   // a map built step by step
//   if (const auto error = product::error_of(answered)) ...   // the refusal an answer holds
//
// Every "error" entry is made by these calls, never written into a map by hand.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include <vk/text.hpp>

namespace product {
namespace nb = nanobind;

// One entry of an answer map. C++ text becomes the str it was made from (vk::pystr).
struct AnswerEntry {
    const char* key;
    nb::object value;
    template <typename T>
    AnswerEntry(const char* k, T&& v) : key(k), value(to_value(std::forward<T>(v))) {}

  private:
    template <typename T>
    static nb::object to_value(T&& v) {
        if constexpr (std::is_convertible_v<T, std::string_view>) {
            return vk::pystr(std::string_view(v));
        } else {
            return nb::cast(std::forward<T>(v));
        }
    }
};

inline nb::dict answer(std::initializer_list<AnswerEntry> entries) {
    nb::dict result;
    for (const AnswerEntry& entry : entries) result[entry.key] = entry.value;
    return result;
}

// The "error" entry of an answer, the text filled as vk::format fills it.
template <typename... Args>
AnswerEntry error_entry(std::string_view fmt, Args&&... args) {
    return {"error", vk::format(fmt, std::forward<Args>(args)...)};
}

// The "error" entry with a text (or any value) kept as the object it is.
inline AnswerEntry error_entry(nb::handle text) {
    return {"error", nb::borrow(text)};
}

// The answer of work that could not be done: {"error": text}.
template <typename... Args>
nb::dict error_answer(std::string_view fmt, Args&&... args) {
    return answer({error_entry(fmt, std::forward<Args>(args)...)});
}

inline nb::dict error_answer(nb::handle text) {
    return answer({error_entry(text)});
}

// Adds the "error" entry to an answer built step by step (after the keys it already has).
inline void add_error(nb::dict& answer, nb::handle text) {
    answer["error"] = text;
}

// The "error" entry of an answer that holds one (the answer of work that could not be done, or
// of a line that refused what it was asked); nothing for any other answer.
inline std::optional<nb::object> error_of(nb::handle answer) {
    const nb::str key("error");
    if (!nb::isinstance<nb::dict>(answer) || !nb::cast<nb::dict>(answer).contains(key)) return std::nullopt;
    return nb::borrow<nb::dict>(answer)[key];
}

}  // namespace product
