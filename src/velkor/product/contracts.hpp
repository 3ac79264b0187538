// Contract fields as commands read them.
//
//   const double each = product::multiplier_of(contract, {.when_empty = 1.0});
//   const double greeks = product::multiplier_of(contract, {.when_empty = 100.0});
//   const double sized = product::multiplier_of(leg, {.when_empty = 1.0, .when_unreadable = 1.0});
//   const std::optional<double> stated = product::stated_multiplier(contract);  // none: empty
//   const nb::object found = co_await state.attr("qualify")(contract);
//   if (!product::is_qualified(found[0])) ...   // unknown to the broker: the contract as asked
//   product::price_digits(details) == 4;          // a minimum tick of 0.0001
//   product::option_class("SPX") == "SPXW";  product::underlying_of_class("SPXW") == "SPX"
//   product::filed_option_name("SPX261221C05450000") == "SPXW261221C05450000"
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// float(contract.multiplier), or nothing while the field is empty ("", None, 0): what
// multiplier_of reads before its rule, for a caller that applies several rules to one contract
// (a position's value counts an empty field as 1, its Greeks as 100).
VK_API std::optional<double> stated_multiplier(nb::handle contract);

// Whether one contract of the host's `qualify` answer was found: the host answers a contract the
// broker does not know as it was asked (conId 0), so that what names it names that contract. A
// spread (a BAG, which has no id of its own) is found when its legs were, and is None otherwise.
VK_API bool is_qualified(nb::handle contract);

// The price digits shown for a contract whose kept contract details are `details` (None: none
// kept): those of its minimum tick, at least two (a tick of none or NaN: two).
VK_API int price_digits(nb::handle details);

// The one rule of the option classes the host files an index's options by, where the class is
// not the index's own symbol: SPX's options are listed by the broker, and filed in the quote
// table, in the SPXW class. Names are upper case; any other text passes unchanged.
// option_class: the class of an underlying's options (SPX -> SPXW).
VK_API std::string option_class(std::string_view underlying);
// underlying_of_class: the underlying a class belongs to (SPXW -> SPX).
VK_API std::string underlying_of_class(std::string_view optionClass);
// filed_option_name: an option name in OCC form ("SPX261221C05450000", blanks allowed after the
// root) under the class its options are filed by ("SPXW261221C05450000").
VK_API std::string filed_option_name(std::string_view name);

}  // namespace product
