// velkor.ordergate: the one gate every order and every change passes on its way to the broker.
//
//   gate = OrderGate(ib, host)            # the host hands `gate` to commands as `state.ib`
//   await gate.ready(contract)             # learns the account's working orders and the ticks
//   trade = gate.placeOrder(contract, order)   # the broker client's call; OrderRefused if not
//
// An OrderGate is the broker client as the host hands it out: every name but its own is the
// client's, and `placeOrder` sends only what passes, in this order: an order of this client's
// (another client's, sent again, would go out as a new one under its id), the order's words (BUY or
// SELL, a type the broker knows), an instrument the broker trades (every leg of a combination),
// a finite positive quantity (whole where whole units trade), finite prices in the fields its
// type takes and none in the others, no unit priced above BUY_MAX_VALUE, prices on the
// instrument's own ticks (a limit on the trader's side of one, above zero for an outright
// contract), and, for an order that opens or adds or a change that raises one, the size limits
// over the account's working orders of every client. A refusal raises OrderRefused with its
// reason and sends nothing; the caller says what it refused.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <vk/numbers.hpp>

#include "velkor/ordergate/gate.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::ordergate {
namespace {

// The gate's own fields: never the broker's.
constexpr const char* kOwn[] = {"broker",    "state",    "_others",   "_learnedAt",
                                "_learning", "_failure", "_admitted", "_listeners"};

nb::object forward(nb::handle self, const nb::str& name) {
    const std::string text = vk::str(name);
    bool mine = text.size() > 4 && text.starts_with("__") && text.ends_with("__");
    for (const char* field : kOwn) mine = mine || text == field;
    if (mine) vk::raise(PyExc_AttributeError, "'OrderGate' object has no attribute '{}'", name);
    return self.attr("broker").attr(name);
}

nb::object key_of(nb::handle order) {
    return nb::make_tuple(order.attr("clientId"), order.attr("orderId"));
}

nb::object optional_price(std::optional<double> price) {
    return price ? nb::object(nb::float_(*price)) : nb::none();
}

// Whether a change raises what the order was let through with: its quantity, or its limit. An
// order changed in place (the working order itself sent again) is judged whole.
bool raises(nb::handle gate, nb::handle working, nb::handle order, double quantity,
            std::optional<double> limit) {
    double beforeQuantity;
    std::optional<double> beforeLimit;
    const nb::object admitted = vk::map_get(gate.attr("_admitted"), key_of(order));
    if (!admitted.is_none()) {
        beforeQuantity = vk::to_double(admitted[0]);
        if (!admitted[1].is_none()) beforeLimit = vk::to_double(admitted[1]);
    } else {
        const nb::object before = working.attr("order");
        if (before.is(order)) return true;
        beforeQuantity = vk::to_double(before.attr("totalQuantity"));
        beforeLimit = limit_of(before);
    }
    return quantity > beforeQuantity || (limit && (!beforeLimit || *limit > *beforeLimit));
}

std::optional<std::string> refusal_of(nb::handle gate, nb::handle contract, nb::handle order) {
    const nb::object state = gate.attr("state");
    // Another client's order sent again would go out as a new order of this client's under the
    // same id: only its own client can change it.
    const nb::object clientId = order.attr("clientId");
    if (vk::truthy(clientId) && !clientId.equal(state.attr("clientId")))
        return vk::format("Order {} is client {}'s: only that client can change it", order.attr("orderId"),
                          clientId);
    if (auto why = value_refusal(contract, order)) return why;
    std::string missing;
    const std::optional<std::vector<Exposure>> legs = legs_of(state, contract, missing);
    if (!legs) return missing;
    if (auto why = tick_refusal(state, contract, order)) return why;

    const nb::object working = working_trade_of(gate, order);
    const double quantity = vk::to_double(order.attr("totalQuantity"));
    const std::optional<double> limit = limit_of(order);
    if (!working.is_none() && !raises(gate, working, order, quantity, limit)) return std::nullopt;
    if (auto why = not_known(gate)) return why;
    double filled = 0;
    if (!working.is_none()) filled = vk::float_or_nan(working.attr("orderStatus").attr("filled"));
    const double left = std::max(quantity - (std::isnan(filled) ? 0.0 : filled), 0.0);
    const double signedLeft = order.attr("action").equal(nb::str("BUY")) ? left : -left;
    return limit_refusal(gate.attr("broker").attr("positions")(), working_trades(gate), *legs, signedLeft,
                         limit, working.is_none() ? nb::none() : nb::object(working.attr("order")));
}

nb::object refusal(nb::handle self, nb::handle contract, nb::handle order) {
    const std::optional<std::string> why = refusal_of(self, contract, order);
    return why ? nb::object(vk::pystr(*why)) : nb::none();
}

nb::object values_refusal(nb::handle, nb::handle contract, nb::handle order) {
    const std::optional<std::string> why = value_refusal(contract, order);
    return why ? nb::object(vk::pystr(*why)) : nb::none();
}

nb::object place_order(nb::handle self, nb::handle contract, nb::handle order) {
    if (const std::optional<std::string> why = refusal_of(self, contract, order))
        vk::raise(vk::type("velkor.ordergate", "OrderRefused"), "{}", vk::pystr(*why));
    const nb::object trade = self.attr("broker").attr("placeOrder")(contract, order);
    const nb::object placed = trade.attr("order");
    self.attr("_admitted")[key_of(placed)] =
        nb::make_tuple(placed.attr("totalQuantity"), optional_price(limit_of(placed)));
    // Sent is sent: a listener that fails is logged, never taken for a refusal.
    for (nb::handle listener : nb::list(self.attr("_listeners"))) {
        try {
            listener(contract, order, trade);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::exception(e, "[{}] A listener of the order gate failed", placed.attr("orderId"));
        }
    }
    return trade;
}

nb::object limits_method(nb::handle self, nb::handle contract, nb::handle action, double quantity,
                         std::optional<double> limit, bool stale) {
    std::string missing;
    const std::optional<std::vector<Exposure>> legs = legs_of(self.attr("state"), contract, missing);
    if (!legs) return vk::pystr(missing);
    if (!stale)
        if (auto why = not_known(self)) return vk::pystr(*why);
    const double signedQuantity = action.equal(nb::str("BUY")) ? quantity : -quantity;
    const std::optional<std::string> why =
        limit_refusal(self.attr("broker").attr("positions")(), working_trades(self), *legs, signedQuantity,
                      limit, nb::none());
    return why ? nb::object(vk::pystr(*why)) : nb::none();
}

bool only_reduces_method(nb::handle self, nb::handle contract, nb::handle action, double quantity) {
    std::string missing;
    const std::optional<std::vector<Exposure>> legs = legs_of(self.attr("state"), contract, missing);
    if (!legs || not_known(self)) return false;
    const double signedQuantity = action.equal(nb::str("BUY")) ? quantity : -quantity;
    return only_reduces(self.attr("broker").attr("positions")(), working_trades(self), *legs, signedQuantity,
                        nb::none());
}

nb::list open_orders(nb::handle self) {
    nb::list orders;
    for (nb::handle trade : working_trades(self)) orders.append(trade.attr("order"));
    return orders;
}

void on_placed(nb::handle self, nb::handle listener) {
    self.attr("_listeners").attr("append")(listener);
}

nb::object untradable_refusal(nb::handle contract) {
    const std::optional<std::string> why = untradable(contract);
    return why ? nb::object(vk::pystr(*why)) : nb::none();
}

}  // namespace
}  // namespace velkor::ordergate

VK_MODULE(ordergate, m) {
    namespace og = velkor::ordergate;
    m.doc() = "The one gate every order and every change passes on its way to the broker.";
    // The largest order that opens or adds to a position (or a change that raises one): units,
    // every leg by its ratio, and value in the account's currency at the price it can trade at.
    // An order that only reduces positions, net of the working orders that already reduce them,
    // is exempt. One unit priced above BUY_MAX_VALUE is refused whichever way it trades.
    m.attr("BUY_MAX_QUANTITY") = nb::int_(10'000);
    m.attr("BUY_MAX_VALUE") = nb::float_(1'000'000.0);
    // Seconds to wait for the gateway's list of the account's open orders.
    m.attr("WORKING_ORDERS_WAIT") = nb::float_(5.0);
    // Seconds that list is good for a check; an order judged later is refused until it is
    // learned again (`ready`).
    m.attr("WORKING_ORDERS_AGE") = nb::float_(2.0);

    nb::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = "OrderRefused";
    attributes["__doc__"] = "An order or a change the gate does not send; its text says why.";
    m.attr("OrderRefused") =
        vk::builtin("type")("OrderRefused", nb::make_tuple(nb::handle(PyExc_ValueError)), attributes);

    const vk::FieldOpts own{.init = false, .repr = false, .compare = false};
    vk::Record(m, "OrderGate")
        .doc(
            "The broker client `broker` as the host `state` hands it out: every name but the gate's\n"
            "own is the client's, and an order or a change goes out only through the gate's checks.")
        .option("eq", nb::bool_(false))
        .field("broker")
        .field("state", vk::FieldOpts{.repr = false, .compare = false})
        .field_factory("_others", vk::builtin("list"), own)
        .field("_learnedAt", nb::none(), own)
        .field("_learning", nb::none(), own)
        .field("_failure", nb::none(), own)
        .field_factory("_admitted", vk::builtin("dict"), own)
        .field_factory("_listeners", vk::builtin("list"), own)
        .method("__getattr__", &og::forward, "name"_a)
        .method("placeOrder", &og::place_order, "contract"_a, "order"_a,
                "Sends the order (or, with the id of a working order, the change) through the broker\n"
                "client and answers its Trade, once every check passes; OrderRefused with the reason\n"
                "otherwise, with nothing sent.")
        .method("refusal", &og::refusal, "contract"_a, "order"_a,
                nb::sig("def refusal(self, contract: object, order: object) -> str | None"),
                "Why placeOrder would refuse the order; None when it would send it.")
        .method("valuesRefusal", &og::values_refusal, "contract"_a, "order"_a,
                nb::sig("def valuesRefusal(self, contract: object, order: object) -> str | None"),
                "Why the order's own values refuse it (its words, instrument, quantity and the price\n"
                "fields its type takes), judged without the market or the account; None when they pass.")
        .method("limitRefusal", &og::limits_method, "contract"_a, "action"_a, "quantity"_a,
                "limit"_a.none() = nb::none(), "stale"_a = false,
                nb::sig("def limitRefusal(self, contract: object, action: str, quantity: float, "
                        "limit: float | None = None, stale: bool = False) -> str | None"),
                "The size limits' refusal of `quantity` of an order on `contract` to `action` at\n"
                "`limit` (None: the market), or None. With `stale`, judged over the working orders\n"
                "as last learned however long ago (an early word, never a reason to send).")
        .method("onlyReduces", &og::only_reduces_method, "contract"_a, "action"_a, "quantity"_a,
                "Whether `quantity` of an order on `contract` to `action` (BUY or SELL) only reduces\n"
                "what the account holds, net of its working orders; False when they are not known.")
        .coroutine("ready", &og::ready, "contract"_a.none() = nb::none(),
                   "Learns the account's working orders from the gateway and, for `contract`, its tick\n"
                   "rules and legs; None once learned, else why not.")
        .coroutine("reqAllOpenOrdersAsync", &og::all_open_orders,
                   "The gateway's list of the account's open orders, learned as `ready` learns it.")
        .method("openTrades", &og::working_trades,
                "The account's working trades: this client's first, then the other clients' as the\n"
                "gateway last listed them.")
        .method("openOrders", &og::open_orders, "The orders of openTrades().")
        .method("onPlaced", &og::on_placed, "listener"_a,
                "Calls `listener(contract, order, trade)` for each order the gate sends.")
        .build();

    m.def("untradable_refusal", &og::untradable_refusal, "contract"_a,
          nb::sig("def untradable_refusal(contract: object) -> str | None"),
          "Why the broker takes no order on `contract` (an index, a continuous future, ...); None\n"
          "for a type it trades.");
}
