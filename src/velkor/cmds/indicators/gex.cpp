// The `gex` command: the gamma exposure of one option expiration (dollars of the underlying
// dealers trade for a 1% move), from Tradier's open interest and the model gammas of the
// options in the quote table.
//
// Gammas not yet arrived (no entry, no model Greeks, None or NaN) are missing; without the
// word "money" that is an error answer naming them, with it each counts as 0.01. The spot
// price skips a NaN last price for bid, then ask.
#include <velkor/cmds/indicators/exposure.hpp>
#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using exposure::helper;
using exposure::money_mode;
using exposure::rounded;

constexpr const char* kModuleHelp = R"(Command: gex

Category: Utilities

Calculate Gamma Exposure (GEX) for an options expiration.

GEX = Sum of (Gamma * OI * 100 * S^2 * 0.01) for all strikes
Where S is the spot price of the underlying asset.
GEX represents the dollar amount dealers must trade
for a 1% move in the underlying.

Usage:
    gex <symbol> <expiration> [method...]

Arguments:
    * symbol: Underlying symbol (e.g., AAPL, SPY)
    * expiration: Expiration date (YYYY-MM-DD or OCC format like 26AUG15)
    * method: Calculation method (optional). Use "money" for estimation when Greeks unavailable

Returns:
    Dictionary with keys:
        - symbol: Underlying symbol
        - expiration: Expiration used
        - gex: Total Gamma Exposure
        - gex_by_call: Call contribution to GEX
        - gex_by_put: Put contribution to GEX
        - total_call_oi: Total call open interest
        - total_put_oi: Total put open interest
        - num_strikes: Number of strikes with OI
        - gex_per_strike: Top 20 strikes by GEX

Examples:
    # Calculate GEX for AAPL
    gex AAPL 2025-04-18

    # Use moneyness-based estimation when IBKR Greeks unavailable
    gex SPY 2025-05-16 money
)";

constexpr double kMultiplier = 100.0;
constexpr double kMove = 0.01;            // a 1% move of the underlying
constexpr double kEstimatedGamma = 0.01;  // stands for a gamma not yet arrived, with "money"
constexpr Py_ssize_t kRowsShown = 20;

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object symbol = nb::str(self.attr("symbol")).attr("upper")();
    const bool money = money_mode(self.attr("method"));
    const nb::tuple expirations = exposure::option_expirations(state, self.attr("expiration"));
    const nb::object expiration = expirations[0], tradier = expirations[1];
    vk::log::info("[gex] Symbol: {}, Expiration: {} (Tradier: {})", symbol, expiration, tradier);

    const nb::object spot_value = helper("spotPrice")(state, symbol);
    vk::log::info("[gex] Spot price: ${}", spot_value);
    const double spot = nb::cast<double>(spot_value);

    const nb::object oi = co_await helper("getOptionChainOIFromTradier")(symbol, tradier);
    if (!vk::truthy(oi)) {
        co_return vk::error_answer(
            vk::format("Could not fetch OI data for {} {} from Tradier", symbol, tradier));
    }
    const exposure::OpenInterest folded = exposure::fold_open_interest("gex", oi);
    const nb::dict &calls = folded.calls, &puts = folded.puts;
    const nb::list& strikes = folded.strikes;
    const nb::object call_oi_total = vk::builtin("sum")(calls.values());
    const nb::object put_oi_total = vk::builtin("sum")(puts.values());
    vk::log::info("[gex] Strikes: {}, Call OI: {:,}, Put OI: {:,}", nb::len(strikes), call_oi_total,
                  put_oi_total);

    const nb::object option_key = helper("optionKey"), model_greek = helper("modelGreek");
    double total = 0.0, by_call = 0.0, by_put = 0.0;
    nb::list rows, missing;
    for (nb::handle strike : strikes) {
        const nb::object call_oi = calls.attr("get")(strike, nb::int_(0));
        const nb::object put_oi = puts.attr("get")(strike, nb::int_(0));
        const nb::object call_found =
            model_greek(state, option_key(symbol, expiration, "C", strike), "gamma");
        const nb::object put_found = model_greek(state, option_key(symbol, expiration, "P", strike), "gamma");
        double call_gamma = kEstimatedGamma, put_gamma = kEstimatedGamma;
        if (!call_found.is_none()) call_gamma = nb::cast<double>(call_found);
        if (!put_found.is_none()) put_gamma = nb::cast<double>(put_found);
        if (!money && (call_found.is_none() || put_found.is_none())) {
            missing.append(nb::make_tuple(strike, call_found.is_none() ? "call" : "put"));
        }
        const double call_part = call_gamma * nb::cast<double>(call_oi) * kMultiplier * spot * spot * kMove;
        const double put_part = put_gamma * nb::cast<double>(put_oi) * kMultiplier * spot * spot * kMove;
        const double exposure = call_part - put_part;
        total += exposure;
        by_call += call_part;
        by_put += put_part;
        if (call_oi > nb::int_(0) || put_oi > nb::int_(0)) {
            rows.append(vk::answer({{"strike", nb::borrow(strike)},
                                    {"call_oi", call_oi},
                                    {"put_oi", put_oi},
                                    {"call_gamma", rounded(call_gamma, 6)},
                                    {"put_gamma", rounded(put_gamma, 6)},
                                    {"gex", rounded(exposure, 0)}}));
        }
    }
    if (nb::len(missing) > 0) co_return exposure::missing_greeks_answer(missing);
    const nb::object shown = helper("largestFirst")(rows, "gex", kRowsShown);
    vk::log::info("[gex] Total GEX: {:,.0f} (Call: {:,.0f}, Put: {:,.0f})", total, by_call, by_put);
    co_return exposure::exposure_answer("gex", symbol, expiration, tradier, {total, by_call, by_put},
                                        call_oi_total, put_oi_total, folded, shown);
}

}  // namespace

VK_MODULE(gex, m) {
    m.doc() = kModuleHelp;
    vk::Command(m, "IOpGex", {"gex"})
        .doc("Calculate Gamma Exposure (GEX) for an options expiration.")
        .gateway()
        .arg("symbol")
        .arg("expiration")
        .arg("*method")
        .run(&run);
}
