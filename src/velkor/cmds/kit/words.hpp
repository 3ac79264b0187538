// Typed words that several commands read the same way.
//
//   .arg("*otherClientId", {.convert_with_state = cmd::client_id_converter()})
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace cmd {
namespace nb = nanobind;

// The client id of a command's words: the first word as a decimal integer (int(word, 10), so
// "x" fails as int() fails), or, with no word, the host's own id (`state.clientId`, read when
// the words are converted).
VK_API nb::object client_id_or_own(nb::handle state, nb::handle words);

// client_id_or_own as the converter a `.convert_with_state` argument takes.
VK_API nb::object client_id_converter();

}  // namespace cmd
