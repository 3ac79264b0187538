// Text as commands handle it: typed words, pretty-printed values, text parameters.
//
//   const nb::object symbol = product::upper(word);                // word.upper()
//   const nb::str shown = product::text_of(value);                  // str(value)
//   vk::log::info("Updated: {}", product::pformat(trade));          // prettyprinter's layout
//   vk::log::info("{}", co_await product::pformat_in_worker(chain)); // the same, off the loop
//   product::expect_text(raw, "_parse_periods", "raw");             // TypeError unless a str
//   vk::log::info("{} shares", product::quantity_text(10000.0));      // "10,000"
//   if (auto why = product::surplus_words(words, 1)) co_return refuse(*why);  // "unexpected word 'x'"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>
#include <vk/check.hpp>

namespace product {
namespace nb = nanobind;

// str(value). (nb::str of an nb::object temporary only re-labels it; a handle is converted.)
VK_API nb::str text_of(nb::handle value);

// word.upper(): the interpreter's case rules, so any text a user types converts whole.
VK_API nb::object upper(nb::handle word);

// The ASCII letters of `text` in upper case, the rest as it is (for words compared in C++).
VK_API std::string upper_ascii(std::string_view text);

// prettyprinter's pformat(value), looked up at each call (tests may replace it): the one
// layout of every value a command shows in a log line.
VK_API nb::object pformat(nb::handle value);

// The same layout made in a worker thread: an awaitable of the text. For values that can be
// large (a whole option chain, a pasted name), whose layout would hold the event loop for
// a second; the worker shares the interpreter lock, so the loop keeps its turns meanwhile.
//   vk::log::info("Strikes: {}", co_await product::pformat_in_worker(strikes));
VK_API nb::object pformat_in_worker(nb::handle value);

// The interpreter's TypeError ("function() argument 'parameter' must be str, not int") for a
// parameter that takes text; None passes only with vk::allow_none.
VK_API void expect_text(nb::handle value, const char* function, const char* parameter,
                        bool none_allowed = false);

// A quantity as a trader reads it: a whole number without a point and with its thousands
// grouped ("10,000"), else the float's own text grouped ("2.5", "1e+300").
VK_API nb::object quantity_text(double quantity);

// The words of `words` past the first `kept`, as a refusal names them ("unexpected word 'x'",
// "unexpected words 'LMT', '300'"); nothing when there are none. A line whose surplus words a
// command would drop is refused with it: a dropped word can be an order's price.
VK_API std::optional<std::string> surplus_words(nb::handle words, std::size_t kept);

}  // namespace product
