// What the SEC filings commands (tembrisk, orvastel, investors, varniquet) share beyond the
// requester identity of edgar.hpp: the text forms of values and of caught failures.
#pragma once

#include <optional>
#include <string>

#include <velkor/cmds/kit/kit.hpp>

#include "edgar.hpp"

namespace velkor::filings {
namespace nb = nanobind;

// The text of a caught Python failure, as str() of the exception gives it.
inline std::string failure_text(const nb::python_error& e) {
    return vk::str(e.value());
}

// Declares the requester identity; the error answer when the setting is missing.
inline std::optional<nb::dict> declare_identity(nb::handle edgar_module) {
    if (velkor::edgar::declare_identity(edgar_module)) return std::nullopt;
    return nb::borrow<nb::dict>(velkor::edgar::missing_identity_answer());
}

// edgartools' company for `symbol`, or the error answer "Failed to get company SYMBOL: why" when
// the look-up fails with an ordinary error (a cancellation passes through).
struct CompanyLookup {
    nb::object company;
    std::optional<nb::dict> refused;
};

inline CompanyLookup company_for(nb::handle edgar_module, nb::handle symbol) {
    try {
        velkor::edgar::ensure_reachable();
        return {edgar_module.attr("Company")(symbol), std::nullopt};
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {nb::none(), product::error_answer("Failed to get company {}: {}", symbol, e.value())};
    }
}

}  // namespace velkor::filings
