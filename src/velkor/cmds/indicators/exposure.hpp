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
    return nb::borrow<nb::tuple>(helper("optionExpirations")(text, cmd::now_eastern(state).attr("year")));
}

// The open interest of one expiration by strike. A count that has not arrived (NaN) is no
// figure: it is left out of the totals, its strike still counts, and it is listed in `missing`
// as (strike, side) and said in a warning of the command `kind`.
struct OpenInterest {
    nb::dict calls, puts;
    nb::list strikes, missing;
};

inline OpenInterest fold_open_interest(const char* kind, nb::handle oi) {
    const nb::tuple folded = nb::borrow<nb::tuple>(helper("foldOpenInterest")(oi));
    OpenInterest out{nb::borrow<nb::dict>(folded[0]), nb::borrow<nb::dict>(folded[1]),
                     nb::borrow<nb::list>(folded[2]), nb::borrow<nb::list>(folded[3])};
    if (nb::len(out.missing) > 0) {
        vk::log::warning("[{}] Open interest has not arrived for {} contracts, left out: {}", kind,
                         nb::len(out.missing), nb::repr(out.missing));
    }
    return out;
}

// The refusal when Greeks of some contracts have not arrived and "money" was not asked for.
inline nb::dict missing_greeks_answer(nb::handle missing) {
    return vk::error_answer(
        "Missing IBKR Greeks data for {} contracts. Use 'money' parameter for estimation. Full list: {}",
        nb::len(missing), nb::repr(missing));
}

// "missing_oi": the number of open-interest counts that have not arrived, when any.
inline void add_missing_count(nb::dict& answer, const OpenInterest& oi) {
    if (nb::len(oi.missing) > 0) answer["missing_oi"] = nb::int_(nb::len(oi.missing));
}

// What an exposure command answers, its figures named after `kind` ("dex", "gex"): the total,
// its call and put parts, the open interest and the largest strikes.
struct Totals {
    double total, by_call, by_put;
};

// A count of the open interest that has not arrived closes the answer, when there is one.
inline nb::dict exposure_answer(const std::string& kind, nb::handle symbol, nb::handle expiration,
                                nb::handle tradier, Totals totals, nb::handle call_oi, nb::handle put_oi,
                                const OpenInterest& oi, nb::handle shown) {
    nb::dict answer = vk::answer({{"symbol", nb::borrow(symbol)},
                                  {"expiration", nb::borrow(expiration)},
                                  {"tradier_expiration", nb::borrow(tradier)},
                                  {kind.c_str(), rounded(totals.total, 0)},
                                  {(kind + "_by_call").c_str(), rounded(totals.by_call, 0)},
                                  {(kind + "_by_put").c_str(), rounded(totals.by_put, 0)},
                                  {"total_call_oi", nb::borrow(call_oi)},
                                  {"total_put_oi", nb::borrow(put_oi)},
                                  {"num_strikes", nb::int_(nb::len(oi.strikes))},
                                  {(kind + "_per_strike").c_str(), nb::borrow(shown)}});
    add_missing_count(answer, oi);
    return answer;
}

}  // namespace exposure
