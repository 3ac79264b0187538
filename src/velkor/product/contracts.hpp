// Contract fields as commands read them.
//
//   const double each = product::multiplier_of(contract, {.when_empty = 1.0});
//   const double greeks = product::multiplier_of(contract, {.when_empty = 100.0});
//   const double sized = product::multiplier_of(leg, {.when_empty = 1.0, .when_unreadable = 1.0});
#pragma once

#include <optional>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

// What a multiplier is taken to be where the contract's field says nothing usable. Each
// caller states its own rule: a position's value counts an empty field as 1, an option's
// Greeks as the usual 100 shares.
struct MultiplierRule {
    double when_empty;                        // the field is empty ("", None, 0)
    std::optional<double> when_unreadable{};  // set: text that is no positive finite number gives
                                              // this; unset: float() refuses it as the interpreter does
};

// float(contract.multiplier) under `rule`.
VK_API double multiplier_of(nb::handle contract, const MultiplierRule& rule);

}  // namespace product
