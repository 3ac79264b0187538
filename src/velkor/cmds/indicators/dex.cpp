// The `dex` command: the delta exposure of one option expiration, from Tradier's open interest
// and the model deltas of the options in the quote table.
//
// Deltas not yet arrived (no entry, no model Greeks, None or NaN) are missing; without the
// word "money" that is an error answer naming them, with it they are estimated against the
// spot price (at or above the money: 0.5 for a call, else 0.3; at or below: -0.5 for a put,
// else -0.3). The spot price skips a NaN last price for bid, then ask.
#include <cmath>

#include <velkor/cmds/indicators/exposure.hpp>
#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using exposure::helper;
using exposure::money_mode;
using exposure::rounded;

constexpr const char* kModuleHelp = R"(Command: dex

Category: Utilities

Calculate Delta Exposure (DEX) for an options expiration.

DEX = Sum of (Delta * OI * 100 * S) for all strikes
Where S is the spot price of the underlying asset.
DEX represents the dollar amount of shares dealers must trade
for a $1 move in the underlying.

Usage:
    dex <symbol> <expiration> [method...]

Arguments:
    * symbol: Underlying symbol (e.g., AAPL, SPY)
    * expiration: Expiration date (YYYY-MM-DD or OCC format like 26AUG15)
    * method: Calculation method (optional). Use "money" for estimation when Greeks unavailable

Returns:
    Dictionary with keys:
        - symbol: Underlying symbol
        - expiration: Expiration used
        - dex: Total Delta Exposure
        - dex_by_call: Call contribution to DEX
        - dex_by_put: Put contribution to DEX
        - total_call_oi: Total call open interest
        - total_put_oi: Total put open interest
        - num_strikes: Number of strikes with OI
        - dex_per_strike: Top 20 strikes by DEX

Examples:
    # Calculate DEX for AAPL
    dex AAPL 2025-04-18

    # Use moneyness-based estimation when IBKR Greeks unavailable
    dex SPY 2025-05-16 money
)";

constexpr double kMultiplier = 100.0;
constexpr Py_ssize_t kRowsShown = 20;

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object symbol = nb::str(self.attr("symbol")).attr("upper")();
    const bool money = money_mode(self.attr("method"));
    const nb::tuple expirations = exposure::option_expirations(state, self.attr("expiration"));
    const nb::object expiration = expirations[0], tradier = expirations[1];
    vk::log::info("[dex] Symbol: {}, Expiration: {} (Tradier: {})", symbol, expiration, tradier);

    const nb::object spot_value = helper("spotPrice")(state, symbol);
    vk::log::info("[dex] Spot price: ${}", spot_value);
    const double spot = nb::cast<double>(spot_value);

    const nb::object oi = co_await helper("getOptionChainOIFromTradier")(symbol, tradier);
    if (!vk::truthy(oi)) {
        co_return vk::error_answer(
            vk::format("Could not fetch OI data for {} {} from Tradier", symbol, tradier));
    }
    const exposure::OpenInterest folded = exposure::fold_open_interest("dex", oi);
    const nb::dict &calls = folded.calls, &puts = folded.puts;
    const nb::list& strikes = folded.strikes;
    const nb::object call_oi_total = vk::builtin("sum")(calls.values());
    const nb::object put_oi_total = vk::builtin("sum")(puts.values());
    vk::log::info("[dex] Strikes: {}, Call OI: {:,}, Put OI: {:,}", nb::len(strikes), call_oi_total,
                  put_oi_total);

    const nb::object option_key = helper("optionKey"), model_greek = helper("modelGreek");
    double total = 0.0, by_call = 0.0, by_put = 0.0;
    nb::list rows, missing;
    for (nb::handle strike : strikes) {
        const nb::object call_oi = calls.attr("get")(strike, nb::int_(0));
        const nb::object put_oi = puts.attr("get")(strike, nb::int_(0));
        const nb::object call_found =
            model_greek(state, option_key(symbol, expiration, "C", strike), "delta");
        const nb::object put_found = model_greek(state, option_key(symbol, expiration, "P", strike), "delta");
        const double k = nb::cast<double>(strike);
        double call_delta = 0.0, put_delta = 0.0;
        if (!call_found.is_none()) call_delta = nb::cast<double>(call_found);
        if (!put_found.is_none()) put_delta = nb::cast<double>(put_found);
        if (money) {
            if (call_found.is_none()) call_delta = k >= spot ? 0.5 : 0.3;
            if (put_found.is_none()) put_delta = k <= spot ? -0.5 : -0.3;
        } else if (call_found.is_none() || put_found.is_none()) {
            missing.append(nb::make_tuple(strike, call_found.is_none() ? "call" : "put"));
        }
        const double call_part = call_delta * nb::cast<double>(call_oi) * kMultiplier * spot;
        const double put_part = put_delta * nb::cast<double>(put_oi) * kMultiplier * spot;
        const double exposure = call_part + put_part;
        total += exposure;
        by_call += call_part;
        by_put += put_part;
        if (call_oi > nb::int_(0) || put_oi > nb::int_(0)) {
            rows.append(vk::answer({{"strike", nb::borrow(strike)},
                                    {"call_oi", call_oi},
                                    {"put_oi", put_oi},
                                    {"call_delta", rounded(call_delta, 4)},
                                    {"put_delta", rounded(put_delta, 4)},
                                    {"dex", rounded(exposure, 0)}}));
        }
    }
    if (nb::len(missing) > 0) co_return exposure::missing_greeks_answer(missing);
    const nb::object shown = helper("largestFirst")(rows, "dex", kRowsShown);
    vk::log::info("[dex] Total DEX: {:,.0f} (Call: {:,.0f}, Put: {:,.0f})", total, by_call, by_put);
    co_return exposure::exposure_answer("dex", symbol, expiration, tradier, {total, by_call, by_put},
                                        call_oi_total, put_oi_total, folded, shown);
}

}  // namespace

VK_MODULE(dex, m) {
    m.doc() = kModuleHelp;
    vk::Command(m, "IOpDex", {"dex"})
        .doc("Calculate Delta Exposure (DEX) for an options expiration.")
        .gateway()
        .arg("symbol")
        .arg("expiration")
        .arg("*method")
        .run(&run);
}
