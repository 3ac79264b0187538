// The `dex` command: the delta exposure of one option expiration, from Tradier's open interest
// and the model deltas of the options in the quote table.
//
// Deltas not yet arrived (no entry, no model Greeks, None or NaN) are missing; without the
// word "money" that is an error answer naming them, with it they are estimated against the
// spot price (at or above the money: 0.5 for a call, else 0.3; at or below: -0.5 for a put,
// else -0.3). The spot price skips a NaN last price for bid, then ask.
#include <cmath>

#include <velkor/cmds/indicators/exposure.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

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

// A missing delta under "money": at or above the money 0.5 for a call, else 0.3; at or below
// -0.5 for a put, else -0.3.
double estimated_delta(bool call, double strike, double spot) {
    if (call) return strike >= spot ? 0.5 : 0.3;
    return strike <= spot ? -0.5 : -0.3;
}

// Dollars of shares dealers trade for a $1 move: delta * OI * 100 * S.
double delta_share(double delta, double open_interest, double spot) {
    return delta * open_interest * exposure::kContractMultiplier * spot;
}

constexpr exposure::Kind kKind{.name = "dex",
                               .label = "DEX",
                               .greek = "delta",
                               .greek_digits = 4,
                               .estimate = &estimated_delta,
                               .share = &delta_share,
                               .put_subtracts = false};

}  // namespace

VK_MODULE(dex, m) {
    m.doc() = kModuleHelp;
    cmd::Command(m, "IOpDex", {"dex"})
        .doc("Calculate Delta Exposure (DEX) for an options expiration.")
        .gateway()
        .arg("symbol")
        .arg("expiration")
        .arg("*method")
        .run([](nb::object self) { return exposure::run_exposure(self, kKind); });
}
