// The futures catalogue's shared declarations: the literal rows of its two tables (one file
// each) and the developer functions that rebuild those rows from published pages.
//
//   for (const ProductRow& row : product_rows()) ...   // 359 rows, in table order
//   for (const TickRow& row : tick_rows()) ...         // 150 rows
#pragma once

#include <span>
#include <string_view>

#include <nanobind/nanobind.h>

namespace morvatch {
namespace nb = nanobind;

// One stored row of the product table: its key and the six values of its FutureSymbol.
struct ProductRow {
    std::string_view key;
    std::string_view symbol;
    std::string_view exchange;
    std::string_view name;
    std::string_view tradingClass;
    std::string_view currency;
    bool hasOptions;
};

// One stored row of the tick-detail table (keyed by its symbol). The tick stays text so that
// the Decimal made from it keeps the written exponent.
struct TickRow {
    std::string_view symbol;
    std::string_view exchange;
    std::string_view name;
    std::string_view size;
    std::string_view months;
    std::string_view tick;
    int decimals;
    std::string_view valuePerTick;
};

std::span<const ProductRow> product_rows();
std::span<const TickRow> tick_rows();

// Bind the developer functions; each builds records of the record type it is given.
void define_generateFuturesMapping(nb::module_& m, nb::handle future_symbol);
void define_buildTickDetail(nb::module_& m, nb::handle future_detail);

}  // namespace morvatch
