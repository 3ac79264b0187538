// The periods word of the fundamentals commands ("p4", "p8", "all") as a count of periods.
//
//   product::parse_periods(raw, {.when_empty = nb::none(), .when_unread = nb::none()})   // "" -> None
//   product::parse_periods(text, {.when_empty = nb::int_(1), .when_unread = nb::int_(4),
//                             .strip = false, .bare_number = true, .digits_only = true})
//
// The words are one family: "all" and "p0" name every period (None), "p<n>" names n. What the
// words that name no count give differs by command, so each caller states it.
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

struct PeriodsRule {
    nb::object when_empty;     // the answer to the empty text
    nb::object when_unread;    // the answer to a word that names no count
    bool every = true;         // "all" and "p0" answer None (every period)
    bool strip = true;         // white space around the word is dropped first
    bool bare_number = false;  // "8" names 8 as "p8" does
    bool digits_only = false;  // the count is a sign and ASCII digits alone (else blanks may stand
                               // around them); never grouped, never digits of another script
};

// The count a periods word names (the word lower-cased first), under `rule`. `word` must be
// a str (checked by the caller, which names itself in the TypeError).
VK_API nb::object parse_periods(nb::handle word, const PeriodsRule& rule);

}  // namespace product
