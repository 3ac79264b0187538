// Typed words that several commands read the same way.
//
//   .arg("*otherClientId", {.convert_with_state = cmd::client_id_converter()})
//   .arg("qty?", {.convert = cmd::number_converter(vk::kFiniteReal)})   // "1.5e2"; never "1_99"
//   .arg("gaps", {.convert = cmd::whole_converter()})                   // "-2"; never "1.5" or "١"
//   .arg("*ids", {.convert = cmd::counts_converter("an order id")})      // "7"; never "٧" or "-0"
//   const nb::object count = cmd::typed_count(word, "a count");          // the int, or ValueError
//   self.attr("price") = cmd::typed_real(word, vk::kReal);             // also "inf" and "nan"
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>
#include <vk/numbers.hpp>

namespace cmd {
namespace nb = nanobind;

// The client id of a command's words: the first word as a whole number (typed_whole), or, with
// no word, the host's own id (`state.clientId`, read when the words are converted).
VK_API nb::object client_id_or_own(nb::handle state, nb::handle words);

// client_id_or_own as the converter a `.convert_with_state` argument takes.
VK_API nb::object client_id_converter();

// A typed word read as a number of `form` (vk::parse_decimal): the float, or ValueError naming
// the word ("Not a number: '1_99'"), so that a word that is almost a number is refused rather
// than read as another one (the interpreter's float() takes "1_99" as 199 and "١٢" as 12).
VK_API nb::object typed_real(nb::handle word, vk::DecimalForm form);

// A typed word read as a whole number of an optional sign and ASCII digits, without grouping, of
// any size: the int, or ValueError naming the word. A zero takes no sign ("-0" is refused).
VK_API nb::object typed_whole(nb::handle word);

// A typed word read as a count, an id or a row (vk::parse_count: ASCII digits alone, within a
// long): the int, or ValueError naming the word as what it is not ("Not an order id: '٧'").
VK_API nb::object typed_count(nb::handle word, const char* what);

// typed_real and typed_whole as the converter an argument takes.
VK_API nb::object number_converter(vk::DecimalForm form);
VK_API nb::object whole_converter();
// typed_count as the converter of one word, and of a word list (each word, a list of ints).
VK_API nb::object count_converter(const char* what);
VK_API nb::object counts_converter(const char* what);

}  // namespace cmd
