// Rows of a command's table as maps of column to value, sorted as a pandas frame sorts them
// (by its key columns in turn, a missing cell last in each, equal rows in their own order):
//
//   const auto order = cmd::rows_sorted(rows, {{"date", cmd::Text}, {"strike", cmd::Number}});
//   for (std::size_t at : order) ... rows[at] ...
//
// Rows held natively (cmd::Cell, each row's cells by column place) sort the same way:
//
//   const auto order = cmd::cells_sorted(rows, {{kDate, cmd::Text}, {kStrike, cmd::Number}});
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

#include "velkor/cmds/kit/cells.hpp"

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

inline SortKey sort_key(const Cell& cell, KeyKind kind) {
    if (kind == Text) {
        if (cell.kind() == Cell::Text) return {.present = true, .text = cell.as_text()};
        if (cell.kind() != Cell::Object || !nb::isinstance<nb::str>(cell.as_object())) return {};
        return {.present = true, .text = vk::str(cell.as_object())};
    }
    if (cell.kind() == Cell::Real) {
        if (std::isnan(cell.as_real())) return {};
        return {.present = true, .number = cell.as_real()};
    }
    if (cell.kind() != Cell::Object) return {};
    const nb::handle v = cell.as_object();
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

// The places 0..count-1 in the order of their keys (`key_of(place, k)`: the k-th key's).
template <class KeyOf>
std::vector<std::size_t> sorted_places(std::size_t count, const std::vector<KeyKind>& kinds, KeyOf&& key_of) {
    std::vector<std::pair<std::vector<SortKey>, std::size_t>> keyed;
    keyed.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<SortKey> row;
        for (std::size_t k = 0; k < kinds.size(); ++k) row.push_back(key_of(i, k));
        keyed.emplace_back(std::move(row), i);
    }
    std::ranges::stable_sort(keyed, [&](const auto& a, const auto& b) {
        for (std::size_t k = 0; k < kinds.size(); ++k)
            if (const int order = compared(a.first[k], b.first[k], kinds[k])) return order < 0;
        return false;
    });
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& [row, at] : keyed) order.push_back(at);
    return order;
}

}  // namespace detail

// The places of `rows` in their sorted order.
inline std::vector<std::size_t> rows_sorted(const std::vector<nb::dict>& rows,
                                            const std::vector<std::pair<const char*, KeyKind>>& keys) {
    std::vector<KeyKind> kinds;
    for (const auto& key : keys) kinds.push_back(key.second);
    return detail::sorted_places(rows.size(), kinds, [&](std::size_t i, std::size_t k) {
        return detail::sort_key(rows[i], keys[k].first, keys[k].second);
    });
}

// The places of `rows` (each its cells by column place) in their sorted order.
inline std::vector<std::size_t> cells_sorted(const std::vector<const std::vector<Cell>*>& rows,
                                             const std::vector<std::pair<std::size_t, KeyKind>>& keys) {
    std::vector<KeyKind> kinds;
    for (const auto& key : keys) kinds.push_back(key.second);
    return detail::sorted_places(rows.size(), kinds, [&](std::size_t i, std::size_t k) {
        return detail::sort_key((*rows[i])[keys[k].first], keys[k].second);
    });
}

}  // namespace cmd
