// The account's working orders as the gate counts them. A broker client hears of its own orders
// as they change, but of another client's only when it asks the gateway for all open orders, and
// then never again: so the gate asks (`ready`, before each order is judged) and keeps the other
// clients' orders of that answer, good for a check WORKING_ORDERS_AGE seconds. A check that
// cannot learn them refuses rather than guessing.
//
// Callers waiting at once share one request: the broker client keeps a single answer for all
// of its open-order requests, so a second request at once would orphan the first.
#include <string>

#include <vk/numbers.hpp>

#include "velkor/ordergate/gate.hpp"

namespace velkor::ordergate {
namespace {

using namespace nb::literals;

bool done(nb::handle trade) {
    return vk::contains(vk::attr_path<"ib_async.OrderStatus.DoneStates">(),
                        trade.attr("orderStatus").attr("status"));
}

bool own(nb::handle gate, nb::handle order) {
    return order.attr("clientId").equal(gate.attr("state").attr("clientId"));
}

std::string text_of_failure(const nb::python_error& e) {
    const std::string text = vk::str(nb::str(e.value()));
    return text.empty() ? vk::str(nb::handle(e.type()).attr("__name__")) : text;
}

// The gateway's list of the account's open orders, bounded; the other clients' are kept. None
// (and the reason in the gate) when it could not be had.
vk::Coro learn(nb::object gate) {
    nb::handle asyncio = vk::import("asyncio");
    const double wait = product::number_setting("WORKING_ORDERS_WAIT");
    nb::object answer;
    std::string failure;
    try {
        answer = co_await asyncio.attr("wait_for")(gate.attr("broker").attr("reqAllOpenOrdersAsync")(),
                                                   nb::float_(wait));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TimeoutError))
            failure = vk::format("no answer within {} s (setting WORKING_ORDERS_WAIT)", nb::float_(wait));
        else if (e.matches(PyExc_Exception))
            failure = text_of_failure(e);
        else
            throw;
    }
    if (!failure.empty()) {
        gate.attr("_learnedAt") = nb::none();
        gate.attr("_failure") = vk::pystr(failure);
        co_return nb::none();
    }
    nb::list others;
    for (nb::handle trade : answer)
        if (!own(gate, trade.attr("order"))) others.append(trade);
    gate.attr("_others") = others;
    gate.attr("_learnedAt") = nb::float_(vk::monotonic_seconds());
    gate.attr("_failure") = nb::none();
    co_return answer;
}

// The request under way, or a new one.
nb::object learning(nb::handle gate) {
    nb::object task = gate.attr("_learning");
    if (task.is_none() || vk::truthy(task.attr("done")())) {
        task = vk::import("asyncio").attr("ensure_future")(learn(nb::borrow(gate)));
        gate.attr("_learning") = task;
    }
    return task;
}

bool is_bag(nb::handle contract) {
    return contract.attr("secType").equal(nb::str("BAG"));
}

// The contract whose tick rules price `contract` (a combination's first leg, each leg known to
// the host first); None when a leg cannot be found.
vk::Coro priced_by(nb::object state, nb::object contract) {
    if (!is_bag(contract)) co_return contract;
    nb::object first = nb::none();
    for (nb::handle leg : contract.attr("comboLegs")) {
        nb::object found = state.attr("conIdCache").attr("get")(leg.attr("conId"));
        if (found.is_none()) {
            const nb::object asked = vk::attr_path<"ib_async.Contract">()("conId"_a = leg.attr("conId"));
            const nb::object answer = co_await state.attr("qualify")(asked);
            if (nb::len(answer) == 1 && product::is_qualified(answer[0])) found = answer[0];
        }
        if (found.is_none()) co_return nb::none();
        if (first.is_none()) first = found;
    }
    co_return first;
}

}  // namespace

nb::list working_trades(nb::handle gate) {
    nb::list out;
    for (nb::handle trade : gate.attr("broker").attr("openTrades")())
        if (own(gate, trade.attr("order"))) out.append(trade);
    for (nb::handle trade : gate.attr("_others"))
        if (!done(trade)) out.append(trade);
    return out;
}

nb::object working_trade_of(nb::handle gate, nb::handle order) {
    const nb::object orderId = order.attr("orderId");
    if (!vk::truthy(orderId)) return nb::none();
    for (nb::handle trade : gate.attr("broker").attr("openTrades")()) {
        const nb::object working = trade.attr("order");
        if (own(gate, working) && working.attr("orderId").equal(orderId)) return nb::borrow(trade);
    }
    return nb::none();
}

std::optional<std::string> not_known(nb::handle gate) {
    const nb::object learnedAt = gate.attr("_learnedAt");
    if (learnedAt.is_none()) {
        const nb::object failure = gate.attr("_failure");
        if (failure.is_none())
            return std::string("The account's working orders have not been learned from the gateway");
        return vk::format("The account's working orders could not be learned from the gateway: {}", failure);
    }
    const double age = vk::monotonic_seconds() - vk::to_double(learnedAt);
    const double allowed = product::number_setting("WORKING_ORDERS_AGE");
    if (age > allowed)
        return vk::format(
            "The account's working orders were learned {} s ago, longer than WORKING_ORDERS_AGE ({} s)",
            nb::str("{:.1f}").format(nb::float_(age)), nb::float_(allowed));
    return std::nullopt;
}

vk::Coro ready(nb::object gate, nb::object contract) {
    nb::handle asyncio = vk::import("asyncio");
    // The tick rules and legs first: they may take the gateway a while, and the working orders,
    // learned last, are then as fresh as they can be when the order is judged.
    if (!contract.is_none()) {
        const nb::object state = gate.attr("state");
        const nb::object priced = co_await priced_by(state, contract);
        if (!priced.is_none()) {
            // Fetched into memory for the check; one that cannot be had is refused there.
            const nb::object idb = state.attr("idb");
            try {
                co_await idb.attr("iiCache").attr("fetch")(idb, priced);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                vk::log::warning("[{}] The tick rules could not be loaded: {}", contract,
                                 vk::pystr(text_of_failure(e)));
            }
        }
    }
    co_await asyncio.attr("shield")(learning(gate));
    co_return gate.attr("_learnedAt").is_none() ? nb::object(gate.attr("_failure")) : nb::none();
}

vk::Coro all_open_orders(nb::object gate) {
    const nb::object answer = co_await vk::import("asyncio").attr("shield")(learning(gate));
    if (answer.is_none())
        vk::raise(PyExc_ConnectionError,
                  "The account's open orders could not be learned from the gateway: {}",
                  gate.attr("_failure"));
    co_return answer;
}

}  // namespace velkor::ordergate
