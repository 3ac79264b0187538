// Glue the options-exposure commands (dex, gex, drestavine, advice, dunmarrow) share: the
// helpers module they call into, Python's rounding of a result, the "money" word and the year
// a month-day expiration falls in.
#pragma once

#include <vk/vk.hpp>

namespace exposure {

namespace nb = nanobind;

// A function of `velkor.helpers`, looked up at call time so that tests can replace it.
inline nb::object helper(const char* name) {
    return vk::import("velkor.helpers").attr(name);
}

// Python's round(value, digits): the answers must read as the Python commands' did.
inline nb::object rounded(double value, int digits) {
    return vk::builtin("round")(nb::float_(value), digits);
}

// True when any of the command's extra words contains "money": estimate missing Greeks.
inline bool money_mode(nb::handle words) {
    for (nb::handle word : words) {
        if (vk::contains(nb::str(word).attr("lower")(), nb::str("money"))) return true;
    }
    return false;
}

// (key expiration, Tradier expiration) of a typed expiration; a month-day falls in the host's
// current year (US/Eastern), so the simulated terminal's clock decides it.
inline nb::tuple option_expirations(nb::handle state, nb::handle text) {
    const nb::object now = vk::builtin("getattr")(state, "now", nb::none());
    const nb::object year = now.is_none() ? nb::none() : nb::object(now.attr("year"));
    return nb::borrow<nb::tuple>(helper("optionExpirations")(text, year));
}

}  // namespace exposure
