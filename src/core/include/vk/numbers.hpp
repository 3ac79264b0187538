// Numbers as every layer reads them from the broker's records and from typed words: the one home
// of number reading (the habit test refuses digit loops and std::sto*/from_chars elsewhere).
//
//   const double bid = vk::as_double(ticker.attr("bid"));          // a float field, as it is
//   const double size = vk::to_double(word);                      // float(word)
//   const double last = vk::float_or_nan(entry.attr("last"));     // None -> NaN: not arrived
//   if (const auto value = vk::try_double(cell)) ...             // nothing where float() refuses
//   if (vk::all_digits(text)) ...                                 // "2024", never ""
//   const double shown = vk::round_half_even(delta, 4);           // round(delta, 4)
//   const auto qty = vk::parse_decimal(word);                     // "10_000", "-2.5"; never "1,5"
//   const auto usd = vk::parse_decimal(word, {.commas = true});   // also "10,000.50"
//   const auto gaps = vk::parse_whole(word);                      // "-2"; never "1.5" or 20 digits
//   const auto id = vk::parse_count(word);                        // "7"; never "-0", "+7" or "٧"
//   const auto day = vk::digits_value(word.substr(4, 2));         // "07" -> 7: a fixed-width field
//   const auto width = vk::parse_decimal(word, vk::kFiniteReal);  // "2.5e1"; never "1_0" or "inf"
//   const auto limit = vk::parse_decimal(word, vk::kReal);        // also "inf", "-Infinity", "nan"
//   const auto shape = vk::float_text_shape("120.0");            // {4 digits, exponent -1}
//   const auto price = vk::exact_decimal(1.25);                   // {125, -2}: Decimal("1.25")
//   const auto tick = vk::round_to_increment(*price, *step, vk::GridSide::Up, 2);
#pragma once

#include <optional>
#include <string_view>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace vk {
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

// The integer nearest to x's exact value times 10^places (0 <= places <= 15), as a double, where
// that is told without the exact decimal: x * 10^places below 2^52 and not within a few units of
// its last place of a half (where the product's own rounding could decide a tie). Nothing
// otherwise, NaN and the infinities included: the caller then goes by the exact text.
VK_API std::optional<double> scaled_nearest(double x, int places);

// Whether c is an ASCII digit (never a locale's idea of one).
constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Whether the text is one or more ASCII digits. The empty text holds no number: false.
VK_API bool all_digits(std::string_view text) noexcept;

// The value of a text of ASCII digits only (a field of a symbol or a date: "0590", "26"); nothing
// for an empty text, a sign, any other character or a value beyond an unsigned long.
VK_API std::optional<unsigned long> digits_value(std::string_view text) noexcept;

// How a typed number may group the digits of its whole part.
struct DecimalForm {
    bool commas = false;    // "," may group thousands as "_" does (a dollar amount: "10,000")
    bool grouped = true;    // "_" (and "," where allowed) may group thousands at all
    bool exponent = false;  // an exponent may follow ("2.5e1", "1E-3"): a width, not a quantity
    bool special = false;   // the words for infinity and not-a-number ("inf", "infinity", "nan", in
                            // any case, after an optional sign) are read as those values
};

// A real in decimal or exponent notation ("155", "155.00", "1.5e2", "-.5"): no grouping, so that
// "1_99" is refused rather than read as 199.
inline constexpr DecimalForm kFiniteReal{.grouped = false, .exponent = true};

// The same, where the words for infinity and not-a-number are values too (an order change's
// price, stop or quantity, which the order checks then judge).
inline constexpr DecimalForm kReal{.grouped = false, .exponent = true, .special = true};

// A number as a trader types it: an optional sign, digits with at most one point, and the
// whole part's thousands grouped by "_" (or "," where the form allows it, one kind per number)
// in exact groups of three ("10_000", "1,000,000.50"). Nothing for anything else, so that a
// typo is refused rather than read as another number: "1,5", "236,2", "1,,0", "1_0000", "1e3",
// "inf", "nan", blanks, digits of other scripts ("١٢", "１０"), an empty text, a value beyond a
// double's range. The form may refuse the grouping, allow an exponent after the number ("e" or
// "E", an optional sign, digits) or take the words for infinity and not-a-number.
VK_API std::optional<double> parse_decimal(std::string_view text, DecimalForm form = {});

// A whole number typed the same way (no point), within the range of a long; nothing else. Without
// `grouped`, digits alone: "1_000" is refused (an order id, a count of strikes).
VK_API std::optional<long> parse_whole(std::string_view text, bool grouped = true);

// A count, an id or a row as a trader types one: ASCII digits alone (no sign, no grouping, no
// point, no blank), within the range of a long; nothing else ("-0", "+7", "1_000", "7.", "٧").
VK_API std::optional<long> parse_count(std::string_view text) noexcept;

// The coefficient's digit count and the exponent of the decimal that the interpreter reads from
// a finite float's text ("120.0": 4 digits, exponent -1; "1e-05": 1, -5; "-1.5e+16": 2, 15;
// "0.001": 1, -3): what Decimal(str(x)).as_tuple() says, without making it. Nothing for any
// other text ("inf", "nan", blanks, grouping).
struct DecimalShape {
    long long digits;
    long long exponent;
};
VK_API std::optional<DecimalShape> float_text_shape(std::string_view text) noexcept;

// The text the interpreter gives a float (str(x), its shortest round-trip digits: "0.1", "120.0",
// "1e-05", "inf").
VK_API std::string float_text(double x);

// A finite decimal as the interpreter's Decimal holds it: (-1)^negative x coefficient x
// 10^exponent, for coefficients of at most 18 digits. Prices are added and moved onto their grid
// in it exactly, as Decimal does, without making a Decimal at every step (a table of thousands of
// closing prices made ten of them a row).
struct ExactDecimal {
    bool negative = false;
    long long coefficient = 0;  // never below zero
    long long exponent = 0;

    bool operator==(const ExactDecimal&) const = default;  // the same coefficient, exponent and sign
};

// What Decimal(text) holds for the text of a finite number ("0.05", "-1.5e+16", "1E+1",
// "-0.00"); nothing for any other text ("inf", "nan", blanks, grouping) or a coefficient of more
// than 18 digits.
VK_API std::optional<ExactDecimal> exact_decimal(std::string_view text) noexcept;

// exact_decimal(float_text(x)) without the text: what Decimal(str(x)) holds (120.0: 1200E-1;
// 1e-05: 1E-5), nothing for NaN and the infinities. A table of thousands of prices reads each.
VK_API std::optional<ExactDecimal> exact_decimal(double x) noexcept;

// The text that Decimal reads back as exactly `value`, its exponent kept ("-125E-2").
VK_API std::string decimal_text(const ExactDecimal& value);

// The double nearest to `value`, as float(Decimal) gives it.
VK_API double decimal_double(const ExactDecimal& value) noexcept;

// Where a price off its increment's grid goes (halvix.numeric.ROUND): up, down, the nearest
// multiple (ties to the even one) after moving half an increment away, or, for any other
// direction, the nearest multiple as it stands.
enum class GridSide { Up, Down, Near, Plain };

// halvix.numeric.roundnear in exact arithmetic: a price on the grid of `increment` comes back as
// it is; any other moved half an increment towards `side`, then to the nearest multiple of the
// increment, quantized to `places` decimal places (ties to even). Exactly the Decimal that
// roundnear answers in the interpreter's default context. Nothing where that context would round
// or refuse a step (a zero increment, a value of more than 27 digits at the finest exponent) or
// the result's coefficient passes 18 digits: the caller then asks Decimal itself.
VK_API std::optional<ExactDecimal> round_to_increment(const ExactDecimal& price,
                                                      const ExactDecimal& increment, GridSide side,
                                                      long long places) noexcept;

// (a + b) / 2 as Decimal works it out from the two floats' texts (two prices on a tick, whose
// float sum may land off it: 229.59 + 229.61 is 229.60000000000002), as the nearest double;
// nothing when either is not finite or the half passes 18 digits (the caller asks Decimal then).
VK_API std::optional<double> decimal_midpoint(double a, double b);

}  // namespace vk
