// What the SEC filings commands (tembrisk, orvastel, investors, varniquet) share beyond the
// requester identity of edgar.hpp: the text forms of values and of caught failures.
#pragma once

#include <optional>
#include <string>

#include <vk/vk.hpp>

#include "edgar.hpp"

namespace velkor::filings {
namespace nb = nanobind;

// str() of any value.
inline nb::str text_of(nb::handle value) {
    return nb::str(value);
}

// The text of a caught Python failure, as str() of the exception gives it.
inline std::string failure_text(const nb::python_error& e) {
    return vk::str(e.value());
}

// Declares the requester identity; the error answer when the setting is missing.
inline std::optional<nb::dict> declare_identity(nb::handle edgar_module) {
    if (velkor::edgar::declare_identity(edgar_module)) return std::nullopt;
    return nb::borrow<nb::dict>(velkor::edgar::missing_identity_answer());
}

}  // namespace velkor::filings
