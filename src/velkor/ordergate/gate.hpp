// What the files of the order gate (velkor.ordergate) share: an order's legs as the checks read
// them, the checks themselves and the account as the gateway reports it.
//
//   checks.cpp   what one order may carry: its words, an instrument the broker trades, finite
//                values, the fields its type takes, legs that do not cancel, prices on the
//                instrument's ticks; the quotes that value it
//   limits.cpp   the size limits of an order that opens or adds, and what a close may close,
//                over the account as the gateway reported it for the order
//   working.cpp  the account's working orders, learned from the gateway for each order
//                (`ready`), the last list for those who only read it; its positions as followed
//   fills.cpp    the fills heard of that the positions do not hold yet: the holding judged
//   closelock.cpp  the account's close lock, shared by the user's terminals on one machine
//   gate.cpp     the module: its settings, OrderRefused and the OrderGate class, made with what
//                it stands on (the broker client, quotes, contract look-ups, the instrument
//                database, the client id); the pricing quotes it asks are its `quotes`' own
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velkor/product/product.hpp>
#include <vk/numbers.hpp>

namespace velkor::ordergate {
namespace nb = nanobind;

// The mark a close of an eviction carries (its orderRef), so that every client of the account
// tells it from any other working order that would reduce the same position.
inline constexpr const char* kCloseRef = "evict";

// A live quote; a side that is not there is NaN.
struct Quote {
    double bid = NAN, ask = NAN;
    bool twoSided() const { return std::isfinite(bid) && std::isfinite(ask); }
};

// One leg of an order as the limits see it.
struct Exposure {
    nb::object contract;  // its conId and multiplier are read
    double ratio = 1;     // units of the leg per unit of the order; negative where the leg sells
    Quote quote;
};

// What the account holds of each contract, read by contract: the positions as read (`units`,
// conId -> signed units over the client's accounts; `held`, conId -> the contract of a position
// not flat, both the gate's own and read only), and the contracts whose fills were heard of since
// their report, judged over them (`judge`). A judgement reads the contracts it is on, never a copy
// of every position: an order costs the same while a fill's position message is still to come.
class Holdings {
  public:
    Holdings() = default;
    Holdings(nb::dict units, nb::dict held) : units_(std::move(units)), held_(std::move(held)) {}

    // The signed units held of `conId` (0 when none).
    double units(nb::handle conId) const;
    // The contract of the position held of `conId`; None when it is flat or not held.
    nb::object holding(nb::handle conId) const;
    // `conId` is held at `units` (its contract `contract`, None when flat), whatever was read.
    void judge(nb::handle conId, double units, nb::object contract);

  private:
    nb::dict units_, held_;
    nb::dict judged_;  // conId -> (units, contract or None), judged over the fills since
};

// The account as the gateway reported it when an order was judged: its holdings (the positions as
// the client follows them and the fills heard of since, `holdings`), and its working trades on a
// contract (this client's live, the others' from that answer). The working trades of a contract
// are made once, as first read, from the client's trades of that contract
// (product::contract_trades): an order on a contract the account does not hold never reads them,
// and one that reduces reads those of its own contract, however many orders a session has sent.
class Account {
  public:
    Account() = default;
    Account(nb::object gate, nb::object others) : gate_(std::move(gate)), others_(std::move(others)) {}

    // The positions held (the fills heard of since the gateway reported them counted).
    Holdings held() const;
    // The positions as the gateway reported them.
    Holdings reported() const;
    // The working trades that may trade the contract `conId` (any trade on it is among them).
    nb::list working(nb::handle conId) const;

  private:
    nb::object gate_, others_;
    mutable nb::dict working_;  // conId -> its working trades, as first read
};

// ---- checks.cpp ----------------------------------------------------------------------------

// Why the broker takes no order on `contract` (an index, a continuous future ...); nothing when
// it trades it. A combination is judged by its legs (legs_of).
std::optional<std::string> untradable(nb::handle contract);

// What an order carries, judged without the market or the account: BUY or SELL, an order type
// the broker knows, a finite positive quantity (whole where whole units trade), finite prices in
// the fields its type takes and none in the others, no unit priced above BUY_MAX_VALUE.
std::optional<std::string> value_refusal(nb::handle contract, nb::handle order);

// Whether `contract` is a combination (a Bag).
bool is_bag(nb::handle contract);

// The contract ids an order on `contract` trades: a combination's legs', else its own.
nb::list traded_ids(nb::handle contract);

// The live quote of `contract`: the quote table's, else the pricing quote asked for it (the
// gate's `quotes`), its sides as an order reads them (product::quoted_bid: a bid of 0 is a price for a `leg`
// of a combination; a combination's own quote as it stands).
Quote quote_of(nb::handle gate, nb::handle contract, bool leg = false);

// The legs of an order on `contract` (a combination's through the contract look-ups), each
// with its live quote; nothing, and why in `why`, when a leg is unknown or untradable, or the
// legs name one contract twice (on both sides they cancel: the order would trade nothing).
std::optional<std::vector<Exposure>> legs_of(nb::handle gate, nb::handle contract, std::string& why);

// Whether each price the order carries stands on the instrument's ticks, a limit on the trader's
// side of one (so never paying more or taking less than asked) and above zero for an outright
// contract; the refusal otherwise, or when the instrument's tick rules are not known yet.
std::optional<std::string> tick_refusal(nb::handle gate, nb::handle contract, nb::handle order);

// The limit price an order carries (its type takes one and it is set); nothing for a market order.
std::optional<double> limit_of(nb::handle order);

// ---- limits.cpp ----------------------------------------------------------------------------

// Whether filling `quantity` of the order (signed: negative sells) only reduces what the account
// holds, net of its working trades on the same side (all but `exclude`), leg by leg.
bool only_reduces(const Account& account, const std::vector<Exposure>& legs, double quantity,
                  nb::handle exclude);

// The refusal of an order of `quantity` (signed: negative sells) under BUY_MAX_QUANTITY and
// BUY_MAX_VALUE, whatever it reduces: every leg counts by its ratio; each is valued as
// limit_refusal tells. `unvalued`, when given, is set when no quote values it.
std::optional<std::string> size_refusal(const std::vector<Exposure>& legs, double quantity,
                                        std::optional<double> limit, Quote combined, bool priced = true,
                                        bool* unvalued = nullptr);

// The refusal of such an order under BUY_MAX_QUANTITY and BUY_MAX_VALUE, or nothing. An order
// that only reduces is never held back; every leg counts by its ratio; each is valued at the
// side it trades at (else at its other side as shown), an outright order at the price its limit
// can trade at, a combination with a leg that has no quote at all at the price its own quote
// (`combined`) can trade at, else refused naming that leg. Without `priced`, an order no quote
// values is judged by its units alone.
std::optional<std::string> limit_refusal(const Account& account, const std::vector<Exposure>& legs,
                                         double quantity, std::optional<double> limit, Quote combined,
                                         nb::handle exclude, bool priced = true);

// What filling `quantity` of the order would open, leg by leg, beyond what the account holds net
// of its other working trades that reduce the same (all but `exclude`): "9,000 short of AAPL";
// empty when it only reduces. `units` gets the units it would open, every leg counted.
std::string opened_by(const Account& account, const std::vector<Exposure>& legs, double quantity,
                      nb::handle exclude, double& units);

// What is left for a close of an eviction on `contract` to `action` to close: the position as
// the gateway reports it, less what the working closes of every client (all but `exclude`, the
// close being changed) still close of it; 0 when the account holds nothing on that side. `note`
// says the closes counted.
double left_to_close(const Account& account, nb::handle contract, nb::handle action, std::string& note,
                     nb::handle exclude = nb::none());

// ---- working.cpp ---------------------------------------------------------------------------

// The account's working trades: this client's as its broker client keeps them, then `others`
// (the other clients' from one answer of the gateway, those not done since).
nb::list working_trades(nb::handle gate, nb::handle others);

// The same, of those that may trade the contract `conId`: this client's looked up by the
// contract where its broker client is the library's own (product::contract_trades).
nb::list working_trades_on(nb::handle gate, nb::handle others, nb::handle conId);

// This client's working trade of the order's id, when the order is a change of one; else None.
nb::object working_trade_of(nb::handle gate, nb::handle order);

// Why a change of this client's order cannot be made: the order has ended (filled, cancelled);
// nothing for a new order or a change of a working one.
std::optional<std::string> ended_refusal(nb::handle gate, nb::handle order);

// The account the gateway reported for the order on `contract` judged next in this task
// (learned by `ready`), taken so that it judges that order only; the refusal when none was
// learned for it, or when the account came to hold what the order is on after `ready` found
// nothing held and asked for no list.
std::optional<std::string> take_account(nb::handle gate, nb::handle contract, Account& account, bool take);

// What the account holds, as the gate's client follows its positions (positions_held).
// Read whole once and kept while the dicts the client keeps them in are unchanged (watched: any
// change to them, however it comes, ends what was kept before the client answers it), so that
// judging an order costs the same on an account of 3,000 positions as on one of ten; a client
// that keeps them otherwise is read whole each time.
Holdings positions_held(nb::handle gate);

// Where the client keeps the positions it answers (account -> conId -> Position), when it is the
// library's own client; nothing for any other (read whole each time).
std::optional<nb::dict> kept_positions(nb::handle client);

// The name of the first contract an order on `contract` trades (a combination's legs) that
// the account holds (`holdings`); nothing when it holds none of them.
std::optional<std::string> held_leg(nb::handle gate, nb::handle contract);

// The other clients' working trades as last listed, for those who read them without judging an
// order (`openTrades`): when that list is older than WORKING_ORDERS_AGE (or was never had), a
// line says so and the gateway is asked again in the background, never waited for.
nb::list last_listed(nb::handle gate);

// Learns the other clients' working orders in the background (none is waited for).
void learn_soon(nb::handle gate);

// For `contract`, loads its tick rules and legs and the quotes that value it (a pricing quote
// where the quote table has none, waited for at most PRICING_QUOTE_WAIT); then, when the
// account holds what it trades (else no working order of another client judges it),
// asks the gateway for the account's working orders, in a request sent after this call
// (bounded by WORKING_ORDERS_WAIT), and keeps the answer for the next order this task sends
// (the positions are read as the client follows them when it is taken). An answer this task
// holds for no order yet, younger than WORKING_ORDERS_AGE, is kept instead of asking again.
// Answers None once learned, else why not.
vk::Coro ready(nb::object gate, nb::object contract);

// Makes the other clients' working orders as the gateway listed them at monotonic `since` or
// later: a list from before (or none) is asked for again and waited for; raises ConnectionError
// with what kept it from being learned.
vk::Coro listed_since(nb::object gate, nb::object since);

// The gateway's list of the account's open orders, learned as `ready` learns it; raises what
// kept it from being learned.
vk::Coro all_open_orders(nb::object gate);

// Ends the pricing quotes that have served their order (the gate's `quotes` keeps them).
void end_pricing(nb::handle gate);

// ---- fills.cpp -----------------------------------------------------------------------------

// What the account holds as an order is judged over it: the positions as the client follows
// them (positions_held), plus every fill the client has heard of since each was reported (an
// execution once, a correction in place of what it corrects, an order's filled part told by its
// status before its executions), let go as the position message that holds it comes. The
// client's orders, executions and positions are followed from the first call on.
Holdings holdings(nb::handle gate);

// The order (or change) was sent: every fill of it is heard of, counted until a position holds it.
void follow_sent(nb::handle gate, nb::handle trade);

// The gate's `_fillLedger` type, made in the module.
void bind_fill_ledger(nb::module_& m);

// ---- closelock.cpp -------------------------------------------------------------------------

// Holds, for the order this task judges next, the account's close lock (shared with the other
// tasks of this terminal that hold it): answers when the hold began (monotonic seconds), or the
// refusal (a text) when another terminal held the lock past CLOSE_LOCK_WAIT.
// Closes of the same contract by tasks of this terminal wait for each other.
vk::Coro hold_close_lock(nb::object gate, nb::object contract);

// The order was sent: this task's hold goes with it, until the broker acknowledged it and the
// client follows the position it filled (at most CLOSE_LOCK_HOLD seconds).
void hand_off_close_lock(nb::handle gate, nb::handle trade);

// This task's hold ends now (its order was refused).
void release_close_lock(nb::handle gate);

}  // namespace velkor::ordergate
