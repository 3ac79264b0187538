// Glue the options-exposure commands (dex, gex, drestavine, advice, dunmarrow) share: the
// helpers module they call into, Python's rounding of a result, the "money" word, the year a
// month-day expiration falls in, and dex's and gex's whole run, each giving its own rule.
#pragma once

#include <string>

#include <velkor/cmds/kit/kit.hpp>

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
    return nb::borrow<nb::tuple>(helper("optionExpirations")(text, product::now_eastern(state).attr("year")));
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
    return product::error_answer(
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
    nb::dict answer = product::answer({{"symbol", nb::borrow(symbol)},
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

// What makes dex and gex differ: the Greek weighed, a missing Greek's estimate under "money",
// and one side's share of a strike's exposure.
struct Kind {
    const char* name;   // "dex": the log's tag and the answer's keys
    const char* label;  // "DEX"
    const char* greek;  // "delta": the model Greek read for each option
    int greek_digits;   // the Greek's rounding in a strike's row
    // A side's Greek while the model has none ("money" asked for; else the answer is a refusal).
    double (*estimate)(bool call, double strike, double spot);
    // One side's share: its Greek, its open interest, the spot price.
    double (*share)(double greek, double open_interest, double spot);
    bool put_subtracts;  // the exposure is call - put, rather than call + put
};

constexpr double kContractMultiplier = 100.0;
constexpr Py_ssize_t kRowsShown = 20;

// The command's run: the expiration, the spot price, Tradier's open interest, then each strike's
// Greeks from the quote table and its exposure, the largest strikes shown.
inline vk::Coro run_exposure(nb::object self, Kind kind) {
    const nb::object state = self.attr("state");
    const nb::object symbol = nb::str(self.attr("symbol")).attr("upper")();
    const bool money = money_mode(self.attr("method"));
    const nb::tuple expirations = option_expirations(state, self.attr("expiration"));
    const nb::object expiration = expirations[0], tradier = expirations[1];
    vk::log::info("[{}] Symbol: {}, Expiration: {} (Tradier: {})", kind.name, symbol, expiration, tradier);

    const nb::object spot_value = helper("spotPrice")(state, symbol);
    vk::log::info("[{}] Spot price: ${}", kind.name, spot_value);
    const double spot = nb::cast<double>(spot_value);

    const nb::object oi = co_await helper("getOptionChainOIFromTradier")(symbol, tradier);
    if (!vk::truthy(oi)) {
        co_return product::error_answer(
            vk::format("Could not fetch OI data for {} {} from Tradier", symbol, tradier));
    }
    const OpenInterest folded = fold_open_interest(kind.name, oi);
    const nb::dict &calls = folded.calls, &puts = folded.puts;
    const nb::list& strikes = folded.strikes;
    const nb::object call_oi_total = vk::builtin("sum")(calls.values());
    const nb::object put_oi_total = vk::builtin("sum")(puts.values());
    vk::log::info("[{}] Strikes: {}, Call OI: {:,}, Put OI: {:,}", kind.name, nb::len(strikes), call_oi_total,
                  put_oi_total);

    const nb::object option_key = helper("optionKey"), model_greek = helper("modelGreek");
    const std::string call_key = std::string("call_") + kind.greek,
                      put_key = std::string("put_") + kind.greek;
    double total = 0.0, by_call = 0.0, by_put = 0.0;
    nb::list rows, missing;
    for (nb::handle strike : strikes) {
        const nb::object call_oi = calls.attr("get")(strike, nb::int_(0));
        const nb::object put_oi = puts.attr("get")(strike, nb::int_(0));
        const nb::object call_found =
            model_greek(state, option_key(symbol, expiration, "C", strike), kind.greek);
        const nb::object put_found =
            model_greek(state, option_key(symbol, expiration, "P", strike), kind.greek);
        if (!money && (call_found.is_none() || put_found.is_none())) {
            missing.append(nb::make_tuple(strike, call_found.is_none() ? "call" : "put"));
        }
        const auto greek_of = [&](const nb::object& found, bool call) {
            return found.is_none() ? kind.estimate(call, nb::cast<double>(strike), spot)
                                   : nb::cast<double>(found);
        };
        const double call_greek = greek_of(call_found, true), put_greek = greek_of(put_found, false);
        const double call_part = kind.share(call_greek, nb::cast<double>(call_oi), spot);
        const double put_part = kind.share(put_greek, nb::cast<double>(put_oi), spot);
        const double exposure = kind.put_subtracts ? call_part - put_part : call_part + put_part;
        total += exposure;
        by_call += call_part;
        by_put += put_part;
        if (call_oi > nb::int_(0) || put_oi > nb::int_(0)) {
            rows.append(product::answer({{"strike", nb::borrow(strike)},
                                         {"call_oi", call_oi},
                                         {"put_oi", put_oi},
                                         {call_key.c_str(), rounded(call_greek, kind.greek_digits)},
                                         {put_key.c_str(), rounded(put_greek, kind.greek_digits)},
                                         {kind.name, rounded(exposure, 0)}}));
        }
    }
    if (nb::len(missing) > 0) co_return missing_greeks_answer(missing);
    const nb::object shown = helper("largestFirst")(rows, kind.name, kRowsShown);
    vk::log::info("[{}] Total {}: {:,.0f} (Call: {:,.0f}, Put: {:,.0f})", kind.name, kind.label, total,
                  by_call, by_put);
    co_return exposure_answer(kind.name, symbol, expiration, tradier, {total, by_call, by_put}, call_oi_total,
                              put_oi_total, folded, shown);
}

}  // namespace exposure
