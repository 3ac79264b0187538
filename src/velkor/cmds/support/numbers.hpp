// Numbers as commands read them from the broker's records and from typed words.
//
//   const double bid = cmd::as_double(ticker.attr("bid"));          // a float field, as it is
//   const double size = cmd::to_double(word);                      // float(word)
//   const double last = cmd::float_or_nan(entry.attr("last"));     // None -> NaN: not arrived
//   if (const auto value = cmd::try_double(cell)) ...             // nothing where float() refuses
//   if (cmd::all_digits(text)) ...                                 // "2024", never ""
//   const double shown = cmd::round_half_even(delta, 4);           // round(delta, 4)
//   const auto qty = cmd::parse_decimal(word);                     // "10_000", "-2.5"; never "1,5"
//   const auto usd = cmd::parse_decimal(word, {.commas = true});   // also "10,000.50"
//   const auto gaps = cmd::parse_whole(word);                      // "-2"; never "1.5" or 20 digits
#pragma once

#include <optional>
#include <string_view>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace cmd {
namespace nb = nanobind;

// A number as a double, as the interpreter converts a float argument (__float__, then
// __index__): a float field of a record stays exactly what it is. Text is refused (TypeError).
VK_API double as_double(nb::handle number);

// float(value): numbers and numeric text, as the interpreter converts them.
VK_API double to_double(nb::handle value);

// float(value), with None as NaN: a field that has not arrived.
VK_API double float_or_nan(nb::handle value);

// float(value), or nothing when float() refuses the value (ValueError, TypeError or
// OverflowError); any other failure propagates.
VK_API std::optional<double> try_double(nb::handle value);

// The interpreter's round(x, places) of a float, for 0 <= places <= 17: the decimal nearest to x's
// exact value at that many places (a tie to the even digit), read back as the nearest double.
// NaN and the infinities come back as they are.
VK_API double round_half_even(double x, int places);

// Whether the text is one or more ASCII digits. The empty text holds no number: false.
VK_API bool all_digits(std::string_view text) noexcept;

// How a typed number may group the digits of its whole part.
struct DecimalForm {
    bool commas = false;  // "," may group thousands as "_" does (a dollar amount: "10,000")
};

// A number as a trader types it: an optional sign, digits with at most one point, and the
// whole part's thousands grouped by "_" (or "," where the form allows it, one kind per number)
// in exact groups of three ("10_000", "1,000,000.50"). Nothing for anything else, so that a
// typo is refused rather than read as another number: "1,5", "236,2", "1,,0", "1_0000", "1e3",
// "inf", "nan", blanks, an empty text, a value beyond a double's range.
VK_API std::optional<double> parse_decimal(std::string_view text, DecimalForm form = {});

// A whole number typed the same way (no point), within the range of a long; nothing else.
VK_API std::optional<long> parse_whole(std::string_view text);

}  // namespace cmd
