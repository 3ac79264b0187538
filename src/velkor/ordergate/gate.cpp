// velkor.ordergate: the one gate every order and every change passes on its way to the broker.
//
//   gate = OrderGate(ib, quotes, contracts, idb, clientId)   # the host's broker port (`state.ib`)
//   await gate.ready(contract)             # passes order calls here: learns the account,
//   trade = gate.placeOrder(contract, order)   # then sends, or raises OrderRefused
//
// The gate judges orders and nothing else. What it stands on is what it is made with: the broker
// client (kept under a private name, reached by no public one), the quotes orders are valued at
// (`quotes`: sides(contract), price(contracts), endPricing(all)), the contract look-ups
// (`contracts`: conIdCache, qualify), and calls answering the instrument database (its tick
// rules) and this client's id; so each judgement can be made over small fakes of them.
// `placeOrder` sends only what passes, judged once, in this order: an order of
// this client's (another client's, sent again, would go out as a new one under its id) that has
// not ended, the order's words (BUY or SELL, a type the broker knows), an instrument the broker
// trades (every leg of a combination, legs that do not cancel each other), a finite positive
// quantity (whole where whole units trade), finite prices in the fields its type takes and none
// in the others, no unit priced above BUY_MAX_VALUE, prices on the instrument's own ticks (a
// limit on the trader's side of one, above zero for an outright contract); then, over the
// account as the gateway reported it for this order (`ready`): an eviction's close no larger
// than what is left to close, and the size limits for an order that does more than reduce. A
// change is judged as the order it would become, whole: the size limits meet its whole quantity
// (they are per order), what is left of it to fill tells whether it only reduces, and a close
// changed past what is left to close loses its mark and is judged as an opener. A refusal raises
// OrderRefused with its reason and sends nothing; the caller says what it refused. An order sent
// only because it reduced is followed (one past the limits found working, sent by an earlier
// session, too): `outgrown` names it once it no longer does.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <vk/numbers.hpp>
#include <vk/settings.hpp>

#include "velkor/ordergate/gate.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::ordergate {
namespace {

void notify(nb::handle listeners, const nb::tuple& args, const char* what, nb::handle orderId) {
    // Sent is sent, refused is refused: a listener that fails is logged, never taken for either.
    for (nb::handle listener : nb::list(listeners)) {
        try {
            listener(*args);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::exception(e, "[{}] A listener of the order gate failed on {}", orderId, vk::pystr(what));
        }
    }
}

// An order that carries a close an eviction handed out in this task (`closing`): that close,
// taken, so that one close goes out once.
bool take_close(nb::handle gate, nb::handle contract, nb::handle order) {
    const nb::object closes = gate.attr("_closes").attr("get")(nb::none());
    if (closes.is_none()) return false;
    const nb::object wanted =
        nb::make_tuple(contract.attr("conId"), vk::pystr(product::upper_ascii(vk::str(order.attr("action")))),
                       nb::float_(vk::to_double(order.attr("totalQuantity"))));
    if (!vk::contains(closes, wanted)) return false;
    closes.attr("remove")(wanted);
    return true;
}

// What the account holds of `conId` as a close's words say it: the gateway's report, and the fills
// heard of since it ("10 held and 10 sold since").
nb::object holding_text(const Account& account, nb::handle conId) {
    const double reported = account.reported().units(conId);
    const double since = account.held().units(conId) - reported;
    if (std::fabs(since) <= 1e-9) return nb::str("{} held").format(product::quantity_text(reported));
    return nb::str("{} held and {} {} since")
        .format(product::quantity_text(reported), product::quantity_text(std::fabs(since)),
                nb::str(since > 0 ? "bought" : "sold"));
}

// What a close may still close, over the account the gateway reported: nothing is refused; more
// than is left is cut to what is left (`cut`), and said.
std::optional<std::string> close_refusal(const Account& account, nb::handle contract, nb::handle order,
                                         bool cut) {
    std::string closed;
    const nb::object action = order.attr("action");
    const double left = left_to_close(account, contract, action, closed);
    const double quantity = vk::to_double(order.attr("totalQuantity"));
    const nb::object name = vk::attr_path<"velkor.helpers.nameForContract">()(contract);
    const nb::object holding = holding_text(account, contract.attr("conId"));
    if (!(left > 0))
        return vk::format("Nothing is left to close of {}: the gateway reports {}{}", name, holding,
                          vk::pystr(closed));
    if (quantity > left && cut) {
        vk::log::warning("[{}] The close is cut from {} to {}: the gateway reports {}{}", name,
                         product::quantity_text(quantity), product::quantity_text(left), holding,
                         vk::pystr(closed));
        order.attr("totalQuantity") = nb::float_(left);
    }
    return std::nullopt;
}

// A change of a close (or any order that carries a close's mark) judged as the close it becomes:
// within what is left to close (`left` of it to fill; the close itself, `exclude`, not counted)
// it stays one, and nothing is answered; past it, it is no close, and the answer says why: its
// mark goes as it goes out, since every client's eviction trusts the mark to close no more than
// is left.
std::optional<std::string> past_close(const Account& account, nb::handle contract, nb::handle order,
                                      nb::handle exclude, double left) {
    std::string closed;
    const double closable = left_to_close(account, contract, order.attr("action"), closed, exclude);
    if (left <= closable) return std::nullopt;
    return vk::format(
        "[{}] Order {} is no longer a close: {} {} is past the {} left to close (the gateway reports "
        "{}{}); it goes out without the close mark, judged as an opener",
        vk::attr_path<"velkor.helpers.nameForContract">()(contract), order.attr("orderId"),
        order.attr("action"), product::quantity_text(left), product::quantity_text(closable),
        holding_text(account, contract.attr("conId")), vk::pystr(closed));
}

// A judgement: why the order does not go out (nothing when it does), whether it goes out only
// because it reduces (the size limits would hold it back otherwise), and why it goes out without
// the close mark it carries (nothing when it keeps it, or carries none).
struct Judged {
    std::optional<std::string> refusal;
    bool reliant = false;
    std::optional<std::string> unmarked;
};

// Judges the order. The account the gateway reported for it is taken (`take`: placeOrder) or only
// read (refusal). A close may be cut (`close`).
Judged judge(nb::handle gate, nb::handle contract, nb::handle order, bool take, bool close) {
    Account account;
    const std::optional<std::string> unlearned = take_account(gate, contract, account, take);
    // Another client's order sent again would go out as a new order of this client's under the
    // same id: only its own client can change it.
    const nb::object clientId = order.attr("clientId");
    if (vk::truthy(clientId) && !clientId.equal(gate.attr("clientId")()))
        return {vk::format("Order {} is client {}'s: only that client can change it", order.attr("orderId"),
                           clientId)};
    if (auto why = ended_refusal(gate, order)) return {why};
    if (auto why = value_refusal(contract, order)) return {why};
    std::string missing;
    const std::optional<std::vector<Exposure>> legs = legs_of(gate, contract, missing);
    if (!legs) return {missing};
    if (auto why = tick_refusal(gate, contract, order)) return {why};
    if (unlearned) return {unlearned};
    if (close)
        if (auto why = close_refusal(account, contract, order, take)) return {why};

    // A change is judged as the order it would become, whole: the size limits are per order, as
    // a broker's are, so its whole quantity meets them on every change; what is left of it to
    // fill tells whether it only reduces.
    const nb::object working = working_trade_of(gate, order);
    const nb::object exclude = working.is_none() ? nb::none() : nb::object(working.attr("order"));
    double filled = 0;
    if (!working.is_none()) filled = vk::float_or_nan(working.attr("orderStatus").attr("filled"));
    const double whole = vk::to_double(order.attr("totalQuantity"));
    const double left = std::max(whole - (std::isnan(filled) ? 0.0 : filled), 0.0);
    const double side = order.attr("action").equal(nb::str("BUY")) ? 1.0 : -1.0;
    const bool marked = !close && order.attr("orderRef").equal(nb::str(kCloseRef));
    std::optional<std::string> unmarked =
        marked ? past_close(account, contract, order, exclude, left) : std::nullopt;
    const bool reduces = !unmarked && only_reduces(account, *legs, side * left, exclude);
    const Quote combined = is_bag(contract) ? quote_of(gate, contract) : Quote{};
    std::optional<std::string> sized = size_refusal(*legs, side * whole, limit_of(order), combined);
    if (reduces) return {std::nullopt, sized.has_value()};
    return {std::move(sized), false, std::move(unmarked)};
}

nb::object refusal(nb::handle self, nb::handle contract, nb::handle order) {
    const std::optional<std::string> why = judge(self, contract, order, false, false).refusal;
    return why ? nb::object(vk::pystr(*why)) : nb::none();
}

nb::object place_order(nb::handle self, nb::handle contract, nb::handle order) {
    const bool close = take_close(self, contract, order);
    const Judged judged = judge(self, contract, order, true, close);
    const std::optional<std::string>& why = judged.refusal;
    end_pricing(self);  // those that served this order
    if (why) {
        release_close_lock(self);
        const nb::str reason = vk::pystr(*why);
        notify(self.attr("_refusals"), nb::make_tuple(contract, order, reason), "a refusal",
               order.attr("orderId"));
        vk::raise(vk::type("velkor.ordergate", "OrderRefused"), "{}", reason);
    }
    if (close) order.attr("orderRef") = kCloseRef;
    if (judged.unmarked) {
        vk::log::warning("{}", vk::pystr(*judged.unmarked));
        order.attr("orderRef") = "";
    }
    const nb::object trade = self.attr("_client").attr("placeOrder")(contract, order);
    follow_sent(self, trade);
    hand_off_close_lock(self, trade);
    // Sent on the exemption of an order that only reduces: followed, since a change of the
    // account may leave it opening what the limits would have held back (outgrown).
    const nb::object reliant = self.attr("_reliant");
    const nb::object sentId = trade.attr("order").attr("orderId");
    self.attr("_seen").attr("add")(sentId);
    if (judged.reliant)
        reliant[sentId] = trade;
    else
        reliant.attr("pop")(sentId, nb::none());
    notify(self.attr("_listeners"), nb::make_tuple(contract, order, trade), "an order sent",
           trade.attr("order").attr("orderId"));
    return trade;
}

// A cancel asks nothing of the account: it goes out as asked, through the client the gate holds,
// so that the gate stays the one way out for an order, a change and a cancel.
nb::object cancel_order(nb::handle self, nb::handle order, nb::handle manualCancelOrderTime) {
    const nb::object cancel = self.attr("_client").attr("cancelOrder");
    if (!vk::truthy(manualCancelOrderTime)) return cancel(order);
    return cancel(order, manualCancelOrderTime);
}

// The account as last known, for a word before an order is made (never a reason to send): the
// positions the broker client keeps (following the gateway's messages), the other clients'
// working orders as last listed.
Account last_account(nb::handle self) {
    return Account(nb::borrow(self), self.attr("_others"));
}

nb::object limits_method(nb::handle self, nb::handle contract, nb::handle action, double quantity,
                         std::optional<double> limit, bool priced) {
    std::string missing;
    const std::optional<std::vector<Exposure>> legs = legs_of(self, contract, missing);
    if (!legs) return vk::pystr(missing);
    const double signedQuantity = action.equal(nb::str("BUY")) ? quantity : -quantity;
    const Quote combined = is_bag(contract) ? quote_of(self, contract) : Quote{};
    const std::optional<std::string> why =
        limit_refusal(last_account(self), *legs, signedQuantity, limit, combined, nb::none(), priced);
    return why ? nb::object(vk::pystr(*why)) : nb::none();
}

bool only_reduces_method(nb::handle self, nb::handle contract, nb::handle action, double quantity) {
    std::string missing;
    const std::optional<std::vector<Exposure>> legs = legs_of(self, contract, missing);
    if (!legs || self.attr("_learnedAt").is_none()) return false;
    const double signedQuantity = action.equal(nb::str("BUY")) ? quantity : -quantity;
    return only_reduces(last_account(self), *legs, signedQuantity, nb::none());
}

// This client's working orders that another session sent (a terminal started again finds them
// working): one past the size limits could only have gone out because it reduced, and is
// followed as if this gate had sent it. Each is judged once it can be valued (at its quote, or
// at its own limit while none has come).
void adopt_working(nb::handle self) {
    const nb::object seen = self.attr("_seen");
    const nb::object reliant = self.attr("_reliant");
    const nb::object clientId = self.attr("clientId")();
    for (nb::handle trade : self.attr("_client").attr("openTrades")()) {
        const nb::object order = trade.attr("order");
        const nb::object orderId = order.attr("orderId");
        if (!order.attr("clientId").equal(clientId) || vk::contains(seen, orderId)) continue;
        std::string missing;
        std::optional<std::vector<Exposure>> legs = legs_of(self, trade.attr("contract"), missing);
        if (!legs) continue;
        const std::optional<double> limit = limit_of(order);
        if (limit && legs->size() == 1 && !legs->front().quote.twoSided())
            legs->front().quote = Quote{*limit, *limit};
        const double whole = vk::to_double(order.attr("totalQuantity"));
        const double side = order.attr("action").equal(nb::str("BUY")) ? 1.0 : -1.0;
        bool unvalued = false;
        const std::optional<std::string> sized =
            size_refusal(*legs, side * whole, limit, Quote{}, true, &unvalued);
        if (unvalued) continue;  // judged once a quote values it
        seen.attr("add")(orderId);
        if (sized) reliant[orderId] = trade;
    }
}

// The working orders sent on the exemption of an order that only reduces that no longer only
// reduce over the account as last known: [(trade, what filling the rest would open, its units)].
// Ended ones are forgotten.
nb::list outgrown(nb::handle self) {
    adopt_working(self);
    const nb::object reliant = self.attr("_reliant");
    nb::list found;
    if (nb::len(reliant) == 0) return found;
    const Account account = last_account(self);
    for (nb::handle orderId : nb::list(reliant.attr("keys")())) {
        const nb::object trade = reliant[orderId];
        if (vk::truthy(trade.attr("isDone")())) {
            reliant.attr("pop")(orderId);
            continue;
        }
        std::string missing;
        const std::optional<std::vector<Exposure>> legs = legs_of(self, trade.attr("contract"), missing);
        if (!legs) continue;
        const nb::object order = trade.attr("order");
        const double filled = vk::float_or_nan(trade.attr("orderStatus").attr("filled"));
        const double left =
            std::max(vk::to_double(order.attr("totalQuantity")) - (std::isnan(filled) ? 0.0 : filled), 0.0);
        const double signedLeft = order.attr("action").equal(nb::str("BUY")) ? left : -left;
        if (!(left > 0) || only_reduces(account, *legs, signedLeft, order)) continue;
        double units = 0;
        const std::string opens = opened_by(account, *legs, signedLeft, order, units);
        found.append(nb::make_tuple(trade, vk::pystr(opens), nb::float_(units)));
    }
    return found;
}

nb::list open_trades(nb::handle self) {
    return last_listed(self);
}

nb::list open_orders(nb::handle self) {
    nb::list orders;
    for (nb::handle trade : last_listed(self)) orders.append(trade.attr("order"));
    return orders;
}

void on_placed(nb::handle self, nb::handle listener) {
    self.attr("_listeners").attr("append")(listener);
}

void on_refused(nb::handle self, nb::handle listener) {
    self.attr("_refusals").attr("append")(listener);
}

// The closes an eviction hands out in this task (and the tasks it starts): [(conId, action,
// quantity)]; None ends them.
void closing(nb::handle self, nb::handle closes) {
    nb::object kept = nb::none();
    if (!closes.is_none()) {
        nb::list each;
        for (nb::handle close : closes)
            each.append(nb::make_tuple(close[0], vk::pystr(product::upper_ascii(vk::str(close[1]))),
                                       nb::float_(vk::to_double(close[2]))));
        kept = each;
    }
    self.attr("_closes").attr("set")(kept);
}

void learn(nb::handle self) {
    learn_soon(self);
}

void line_starts(nb::handle self) {
    self.attr("_asked").attr("set")(nb::none());
    self.attr("_judged").attr("set")(nb::none());  // an answer an earlier line learned and did not send
}

nb::object untradable_refusal(nb::handle contract) {
    const std::optional<std::string> why = untradable(contract);
    return why ? nb::object(vk::pystr(*why)) : nb::none();
}

nb::object context_var(const char* name) {
    return vk::import("contextvars").attr("ContextVar")(name, "default"_a = nb::none());
}

}  // namespace
}  // namespace velkor::ordergate

VK_MODULE(ordergate, m) {
    namespace og = velkor::ordergate;
    m.doc() = "The one gate every order and every change passes on its way to the broker.";
    // The largest order that opens or adds to a position (or a change that makes one): units,
    // every leg by its ratio, and value in the account's currency at the price it can trade at.
    // An order that only reduces positions, net of the working orders that already reduce them,
    // is exempt. One unit priced above BUY_MAX_VALUE is refused whichever way it trades.
    m.attr("BUY_MAX_QUANTITY") = nb::int_(10'000);
    m.attr("BUY_MAX_VALUE") = nb::float_(1'000'000.0);
    // Seconds to wait for the gateway's answer about the account (its open orders of every
    // client) before an order is judged; without it, the order is refused.
    m.attr("WORKING_ORDERS_WAIT") = nb::float_(5.0);
    // Seconds after which the last list of the other clients' working orders, read without an
    // order (`openTrades`: `orders`, `evict`), is said to be old and asked for again.
    m.attr("WORKING_ORDERS_AGE") = nb::float_(2.0);
    // Seconds to wait for a quote the gate asks for itself to value an order (a leg of a
    // combination, or a contract the quote table lacks), and how long it keeps such a quote.
    m.attr("PRICING_QUOTE_WAIT") = nb::float_(5.0);
    m.attr("PRICING_QUOTE_KEEP") = nb::float_(60.0);
    m.attr("CLOSE_REF") = nb::str(og::kCloseRef);
    // Seconds an order on what the account holds waits for the account's close lock, which
    // another terminal of the user holds while its close is judged and sent; then it is refused.
    m.attr("CLOSE_LOCK_WAIT") = nb::float_(30.0);
    // Seconds a close keeps the lock at most: from its judgement to the broker's acknowledgement
    // and the position it filled (a hold that is not let go sooner ends then).
    m.attr("CLOSE_LOCK_HOLD") = nb::float_(10.0);

    nb::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = "OrderRefused";
    attributes["__doc__"] = "An order or a change the gate does not send; its text says why.";
    m.attr("OrderRefused") =
        vk::builtin("type")("OrderRefused", nb::make_tuple(nb::handle(PyExc_ValueError)), attributes);

    og::bind_fill_ledger(m);
    const vk::FieldOpts own{.init = false, .repr = false, .compare = false};
    const nb::object judged = nb::cpp_function([]() { return og::context_var("judged"); });
    const nb::object closes = nb::cpp_function([]() { return og::context_var("closes"); });
    const nb::object asked = nb::cpp_function([]() { return og::context_var("asked"); });
    const nb::object closeToken = nb::cpp_function([]() { return og::context_var("closeToken"); });
    const nb::object closeHold = nb::cpp_function([]() {
        nb::dict hold;
        hold["fd"] = nb::none();    // the lock file's descriptor while it is locked
        hold["file"] = nb::none();  // the lock file, open for the session (closelock.cpp)
        hold["count"] = nb::int_(0);
        hold["since"] = nb::float_(0.0);
        hold["taking"] = nb::none();
        hold["woken"] = nb::none();  // what its waiters wait on (closelock.cpp's `nap`)
        hold["busy"] = nb::dict();   // conId -> the hold of this terminal's close of it in flight
        return hold;
    });
    vk::Record(m, "OrderGate")
        .doc(
            "The one way out for an order or a change: sent through the broker client `_client` once\n"
            "every check passes, over the quotes orders are valued at (`quotes`), the contract\n"
            "look-ups (`contracts`), and calls answering the instrument database (`idb`) and this\n"
            "client's id (`clientId`).")
        .option("eq", nb::bool_(false))
        .field("_client", vk::FieldOpts{.repr = false, .compare = false})
        .field("quotes", vk::FieldOpts{.repr = false, .compare = false})
        .field("contracts", vk::FieldOpts{.repr = false, .compare = false})
        .field("idb", vk::FieldOpts{.repr = false, .compare = false})
        .field("clientId", vk::FieldOpts{.repr = false, .compare = false})
        .field_factory("_others", vk::builtin("list"), own)
        .field("_learnedAt", nb::none(), own)
        .field("_learning", nb::none(), own)
        .field("_learningIndex", nb::int_(0), own)
        .field("_started", nb::int_(0), own)
        .field("_failure", nb::none(), own)
        .field("_hold", nb::none(), own)
        .field("_told", nb::none(), own)
        .field_factory("_judged", judged, own)
        .field_factory("_closes", closes, own)
        .field_factory("_asked", asked, own)
        .field_factory("_closeToken", closeToken, own)
        .field_factory("_closeHold", closeHold, own)
        .field_factory("_closeWatchers", vk::builtin("set"), own)
        .field_factory("_reliant", vk::builtin("dict"), own)
        .field_factory("_seen", vk::builtin("set"), own)
        .field_factory("_listeners", vk::builtin("list"), own)
        .field_factory("_refusals", vk::builtin("list"), own)
        .field_factory("_positions", vk::builtin("dict"), own)
        .field_factory("_fillLedger", m.attr("_FillLedger"), own)
        .method("placeOrder", &og::place_order, "contract"_a, "order"_a,
                "Sends the order (or, with the id of a working order, the change) through the broker\n"
                "client and answers its Trade, once every check passes; OrderRefused with the reason\n"
                "otherwise, with nothing sent. `await ready(contract)` first, in the same task.")
        .method("cancelOrder", &og::cancel_order, "order"_a, "manualCancelOrderTime"_a = "",
                "Asks the broker to cancel the working order `order` (its Trade, or None).")
        .method("refusal", &og::refusal, "contract"_a, "order"_a,
                nb::sig("def refusal(self, contract: object, order: object) -> str | None"),
                "Why placeOrder would refuse the order now; None when it would send it.")
        .method("limitRefusal", &og::limits_method, "contract"_a, "action"_a, "quantity"_a,
                "limit"_a.none() = nb::none(), nb::kw_only(), "priced"_a = true,
                nb::sig("def limitRefusal(self, contract: object, action: str, quantity: float, "
                        "limit: float | None = None, *, priced: bool = True) -> str | None"),
                "The size limits' refusal of `quantity` of an order on `contract` to `action` at\n"
                "`limit` (None: the market), or None, over the account as last learned: an early\n"
                "word, never a reason to send. Without `priced`, an order no quote values yet is\n"
                "judged by its units alone.")
        .method("onlyReduces", &og::only_reduces_method, "contract"_a, "action"_a, "quantity"_a,
                "Whether `quantity` of an order on `contract` to `action` (BUY or SELL) only reduces\n"
                "what the account holds, net of its working orders, as last learned (an early word);\n"
                "False when they were never learned.")
        .method("outgrown", &og::outgrown, nb::sig("def outgrown(self) -> list[tuple[object, str, float]]"),
                "This client's working orders that went out only because they reduced what the\n"
                "account holds (the size limits would have held them back) and that no longer do,\n"
                "over the account as last known: [(trade, what filling the rest would open, the\n"
                "units it would open)].")
        .coroutine("ready", &og::ready, "contract"_a.none() = nb::none(),
                   "Learns, for the order this task sends next, the account as the gateway reports it\n"
                   "(its working orders of every client, asked for only when the account holds what\n"
                   "`contract` trades; its positions as the client follows them) and, for `contract`,\n"
                   "its tick rules, legs and the quotes that value it; None once learned, else why\n"
                   "not. Made ready again before it is sent, the order keeps the answer while it is\n"
                   "younger than WORKING_ORDERS_AGE.")
        .coroutine("listedSince", &og::listed_since, "since"_a,
                   "Makes the other clients' working orders as the gateway listed them at `since`\n"
                   "(time.monotonic) or later: a list from before is asked for again and waited for;\n"
                   "ConnectionError when the gateway does not list them.")
        .coroutine("reqAllOpenOrdersAsync", &og::all_open_orders,
                   "The account's working trades, the other clients' from an answer asked for now.")
        .method("openTrades", &og::open_trades,
                "The account's working trades: this client's first, then the other clients' as the\n"
                "gateway last listed them (said when that list is old, and asked for again).")
        .method("openOrders", &og::open_orders, "The orders of openTrades().")
        .method("onPlaced", &og::on_placed, "listener"_a,
                "Calls `listener(contract, order, trade)` for each order the gate sends.")
        .method("onRefused", &og::on_refused, "listener"_a,
                "Calls `listener(contract, order, reason)` for each order the gate refuses.")
        .method("closing", &og::closing, "closes"_a.none(),
                "The closes an eviction hands out, [(conId, action, quantity)], for the orders this\n"
                "task (and the tasks it starts) sends: each is judged as a close (never more than the\n"
                "gateway reports is left to close) and marked as one. None ends them.")
        .method("lineStarts", &og::line_starts,
                "A command line of its own starts: the account's working orders an earlier line had\n"
                "asked for (as it read them, or for an order it did not send) judge none of this\n"
                "line's orders.")
        .method("learnWorkingOrders", &og::learn,
                "Asks the gateway for the account's working orders in the background (not waited for).")
        .build();

    m.def("untradable_refusal", &og::untradable_refusal, "contract"_a,
          nb::sig("def untradable_refusal(contract: object) -> str | None"),
          "Why the broker takes no order on `contract` (an index, a continuous future, ...); None\n"
          "for a type it trades.");
}
