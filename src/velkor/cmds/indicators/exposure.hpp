// Glue the options-exposure commands (dex, gex, drestavine, advice, dunmarrow) share: the
// helpers module they call into, Python's rounding of a result, the "money" word, the year a
// month-day expiration falls in, and dex's and gex's refusal and answer.
#pragma once

#include <string>

#include <velkor/cmds/support/support.hpp>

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

// The refusal when Greeks of some contracts have not arrived and "money" was not asked for.
inline nb::dict missing_greeks_answer(nb::handle missing) {
    return vk::error_answer(
        "Missing IBKR Greeks data for {} contracts. Use 'money' parameter for estimation. Full list: {}",
        nb::len(missing), nb::repr(missing));
}

// What an exposure command answers, its figures named after `kind` ("dex", "gex"): the total,
// its call and put parts, the open interest and the largest strikes.
struct Totals {
    double total, by_call, by_put;
};

inline nb::dict exposure_answer(const std::string& kind, nb::handle symbol, nb::handle expiration,
                                nb::handle tradier, Totals totals, nb::handle call_oi, nb::handle put_oi,
                                nb::handle strikes, nb::handle shown) {
    return vk::answer({{"symbol", nb::borrow(symbol)},
                       {"expiration", nb::borrow(expiration)},
                       {"tradier_expiration", nb::borrow(tradier)},
                       {kind.c_str(), rounded(totals.total, 0)},
                       {(kind + "_by_call").c_str(), rounded(totals.by_call, 0)},
                       {(kind + "_by_put").c_str(), rounded(totals.by_put, 0)},
                       {"total_call_oi", nb::borrow(call_oi)},
                       {"total_put_oi", nb::borrow(put_oi)},
                       {"num_strikes", nb::int_(nb::len(strikes))},
                       {(kind + "_per_strike").c_str(), nb::borrow(shown)}});
}

}  // namespace exposure
