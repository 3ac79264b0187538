// What the files of the order gate (velkor.ordergate) share: an order's legs as the checks read
// them, the checks themselves and the account's working orders.
//
//   checks.cpp   what one order may carry: its words, an instrument the broker trades, finite
//                values, the fields its type takes, prices on the instrument's ticks
//   limits.cpp   the size limits of an order that opens or adds, over the account's working orders
//   working.cpp  the account's working orders: this client's live, the others' as last learned
//   gate.cpp     the module: its settings, OrderRefused and the OrderGate class
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <velkor/product/product.hpp>
#include <vk/numbers.hpp>

namespace velkor::ordergate {
namespace nb = nanobind;

// A live quote; a side that is not there is NaN.
struct Quote {
    double bid = NAN, ask = NAN;
};

// One leg of an order as the limits see it.
struct Exposure {
    nb::object contract;  // its conId and multiplier are read
    double ratio = 1;     // units of the leg per unit of the order; negative where the leg sells
    Quote quote;
};

// ---- checks.cpp ----------------------------------------------------------------------------

// Why the broker takes no order on `contract` (an index, a continuous future ...); nothing when
// it trades it. A combination is judged by its legs (legs_of).
std::optional<std::string> untradable(nb::handle contract);

// What an order carries, judged without the market or the account: BUY or SELL, an order type
// the broker knows, a finite positive quantity (whole where whole units trade), finite prices in
// the fields its type takes and none in the others, no unit priced above BUY_MAX_VALUE.
std::optional<std::string> value_refusal(nb::handle contract, nb::handle order);

// The legs of an order on `contract` (a combination's through the host's contract ids), each
// with its live quote from the host's quote table; nothing, and why in `why`, when a leg is
// unknown or untradable.
std::optional<std::vector<Exposure>> legs_of(nb::handle state, nb::handle contract, std::string& why);

// Whether each price the order carries stands on the instrument's ticks, a limit on the trader's
// side of one (so never paying more or taking less than asked) and above zero for an outright
// contract; the refusal otherwise, or when the instrument's tick rules are not known yet.
std::optional<std::string> tick_refusal(nb::handle state, nb::handle contract, nb::handle order);

// The limit price an order carries (its type takes one and it is set); nothing for a market order.
std::optional<double> limit_of(nb::handle order);

// ---- limits.cpp ----------------------------------------------------------------------------

// Whether filling `quantity` of the order (signed: negative sells) only reduces what the account
// holds, net of the `working` trades on the same side (all but `exclude`), leg by leg.
bool only_reduces(nb::handle positions, nb::handle working, const std::vector<Exposure>& legs,
                  double quantity, nb::handle exclude);

// The refusal of such an order under BUY_MAX_QUANTITY and BUY_MAX_VALUE, or nothing. An order
// that only reduces is never held back; every leg counts by its ratio; each is valued at the
// side it trades at, an outright order at the price its limit can trade at.
std::optional<std::string> limit_refusal(nb::handle positions, nb::handle working,
                                         const std::vector<Exposure>& legs, double quantity,
                                         std::optional<double> limit, nb::handle exclude);

// ---- working.cpp ---------------------------------------------------------------------------

// The account's working trades: this client's as its broker client keeps them, then the other
// clients' as the gateway last listed them (those not done since).
nb::list working_trades(nb::handle gate);

// This client's working trade of the order's id, when the order is a change of one; else None.
nb::object working_trade_of(nb::handle gate, nb::handle order);

// Why the account's working orders are not known for a check now (never learned, learned too
// long ago, or the gateway did not list them); nothing when they are.
std::optional<std::string> not_known(nb::handle gate);

// For `contract`, loads its tick rules and legs; then asks the gateway for the account's open
// orders (one request for every caller waiting at once, bounded by WORKING_ORDERS_WAIT), last,
// so that the order judged next is judged on them fresh. Answers None once learned, else why not.
vk::Coro ready(nb::object gate, nb::object contract);

// The gateway's list of the account's open orders, learned as `ready` learns it; raises what
// kept it from being learned.
vk::Coro all_open_orders(nb::object gate);

}  // namespace velkor::ordergate
