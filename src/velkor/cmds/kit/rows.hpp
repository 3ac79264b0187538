// Rows of a command's table as maps of column to value, sorted as a pandas frame sorts them
// (by its key columns in turn, a missing cell last in each, equal rows in their own order):
//
//   const auto order = cmd::rows_sorted(rows, {{"date", cmd::Text}, {"strike", cmd::Number}});
//   for (std::size_t at : order) ... rows[at] ...
//
// A text key is a string cell (anything else is missing there); a number key a real or whole
// number that is not NaN.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <vk/vk.hpp>

namespace cmd {
namespace nb = nanobind;

enum KeyKind { Text, Number };

namespace detail {

struct SortKey {
    bool present = false;
    std::string text;
    double number = 0.0;
};

inline SortKey sort_key(const nb::dict& row, const char* column, KeyKind kind) {
    if (!row.contains(column)) return {};
    const nb::object v = row[column];
    if (kind == Text) {
        if (!nb::isinstance<nb::str>(v)) return {};
        return {.present = true, .text = vk::str(v)};
    }
    if (!(nb::isinstance<nb::float_>(v) || nb::isinstance<nb::int_>(v))) return {};
    const double d = vk::to_double(v);
    if (std::isnan(d)) return {};
    return {.present = true, .number = d};
}

// -1, 0 or 1: `a` before, with or after `b`.
inline int compared(const SortKey& a, const SortKey& b, KeyKind kind) {
    if (a.present != b.present) return a.present ? -1 : 1;
    if (!a.present) return 0;
    if (kind == Number) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
    return a.text < b.text ? -1 : (b.text < a.text ? 1 : 0);
}

}  // namespace detail

// The places of `rows` in their sorted order.
inline std::vector<std::size_t> rows_sorted(const std::vector<nb::dict>& rows,
                                            const std::vector<std::pair<const char*, KeyKind>>& keys) {
    std::vector<std::pair<std::vector<detail::SortKey>, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<detail::SortKey> row;
        for (const auto& [column, kind] : keys) row.push_back(detail::sort_key(rows[i], column, kind));
        keyed.emplace_back(std::move(row), i);
    }
    std::ranges::stable_sort(keyed, [&](const auto& a, const auto& b) {
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (const int order = detail::compared(a.first[k], b.first[k], keys[k].second)) return order < 0;
        return false;
    });
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& [row, at] : keyed) order.push_back(at);
    return order;
}

}  // namespace cmd
