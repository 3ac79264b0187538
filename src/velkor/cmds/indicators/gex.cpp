// The `gex` command: the gamma exposure of one option expiration (dollars of the underlying
// dealers trade for a 1% move), from Tradier's open interest and the model gammas of the
// options in the quote table.
//
// Gammas not yet arrived (no entry, no model Greeks, None or NaN) are missing; without the
// word "money" that is an error answer naming them, with it each counts as 0.01. The spot
// price skips a NaN last price for bid, then ask.
#include <velkor/cmds/indicators/exposure.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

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

constexpr double kMove = 0.01;            // a 1% move of the underlying
constexpr double kEstimatedGamma = 0.01;  // stands for a gamma not yet arrived, with "money"

double estimated_gamma(bool, double, double) {
    return kEstimatedGamma;
}

// Dollars dealers trade for a 1% move: gamma * OI * 100 * S^2 * 0.01.
double gamma_share(double gamma, double open_interest, double spot) {
    return gamma * open_interest * exposure::kContractMultiplier * spot * spot * kMove;
}

constexpr exposure::Kind kKind{.name = "gex",
                               .label = "GEX",
                               .greek = "gamma",
                               .greek_digits = 6,
                               .estimate = &estimated_gamma,
                               .share = &gamma_share,
                               .put_subtracts = true};

}  // namespace

VK_MODULE(gex, m) {
    m.doc() = kModuleHelp;
    cmd::Command(m, "IOpGex", {"gex"})
        .doc("Calculate Gamma Exposure (GEX) for an options expiration.")
        .gateway()
        .arg("symbol")
        .arg("expiration")
        .arg("*method")
        .run([](nb::object self) { return exposure::run_exposure(self, kKind); });
}
