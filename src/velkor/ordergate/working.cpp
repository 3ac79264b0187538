// The account as the gate judges an order over it. A broker client hears of its own orders as
// they change, but of another client's only when it asks the gateway for all open orders, and
// then never again. So each order is judged over an answer of the gateway asked for after the
// order was made ready (`ready`): the account's open orders of every client, kept for the next
// order that task sends and for it alone. The positions are not asked for: the client follows
// them from its connection on (the gateway tells each change as it comes, on the same
// connection as that answer), so those it holds once the answer is in are the gateway's report
// of them, as fresh as an answer of their own and free of one that grows with the account. A
// check that cannot learn the orders refuses rather than guessing. Who only reads the list
// (`openTrades`: `orders`, `evict`) reads the last answer without waiting, told how old it is
// once it is older than WORKING_ORDERS_AGE.
//
// Each thing an order needs is asked once: a path that makes the same order ready twice (`buy`
// before it waits for the quote and again before it sends) judges it over the answer it already
// holds, and a line that read the list and asked for it again (`evict`) judges its orders over
// that answer, while it is younger than WORKING_ORDERS_AGE. Callers waiting at once share one
// request: the broker client keeps a single answer for all of its open-order requests, so a
// second request at once would orphan the first.
//
// And only what the judgement needs is asked: the other clients' working orders judge an order
// only where it reduces what the account holds (a close, an order exempt from the size limits),
// so an order on a contract the account holds none of (no leg of it) asks for no list. The
// answer lists every working order of the account, this client's own too, and grows with a
// session's orders: asked for by every order, it made each order of a session cost more than
// the last.
#include <algorithm>
#include <optional>
#include <string>

#include <velkor/product/trades.hpp>
#include <vk/numbers.hpp>
#include <vk/settings.hpp>

#include "velkor/ordergate/gate.hpp"

namespace velkor::ordergate {
namespace {

using namespace nb::literals;

bool done(nb::handle trade) {
    return vk::contains(vk::attr_path<"ib_async.OrderStatus.DoneStates">(),
                        trade.attr("orderStatus").attr("status"));
}

bool own(nb::handle gate, nb::handle order) {
    return order.attr("clientId").equal(gate.attr("clientId")());
}

std::string text_of_failure(const nb::python_error& e) {
    const std::string text = vk::str(nb::str(e.value()));
    return text.empty() ? vk::str(nb::handle(e.type()).attr("__name__")) : text;
}

bool has_loop() {
    try {
        vk::import("asyncio").attr("get_running_loop")();
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return false;
    }
}

// The gateway's answer about the account: (the other clients' working trades, when it was asked
// for), or the reason it could not be had (a text). The other clients' list is kept in the gate too.
vk::Coro learn(nb::object gate) {
    nb::handle asyncio = vk::import("asyncio");
    const double wait = *vk::seconds_setting("WORKING_ORDERS_WAIT");
    const nb::object broker = gate.attr("_client");
    nb::object answer;
    std::string failure;
    // when it was asked: the answer holds what the gateway had by then, and is that old
    const nb::object at = nb::float_(vk::monotonic_seconds());
    try {
        // Counted from when the client library let the request out (`_hold`, the host's): the
        // time it sits in the library's queue behind a burst of cancels is not the gateway's.
        const nb::object hold = gate.attr("_hold");
        const nb::object waiter = hold.is_none() ? asyncio.attr("wait_for") : hold.attr("within");
        answer = co_await waiter(broker.attr("reqAllOpenOrdersAsync")(), nb::float_(wait));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TimeoutError) && !vk::str(nb::str(e.value())).empty())
            failure = "The account's working orders could not be learned: " + text_of_failure(e);
        else if (e.matches(PyExc_TimeoutError))
            failure = vk::format(
                "The gateway is slow: it did not list the account's working orders within {} s "
                "(setting WORKING_ORDERS_WAIT)",
                nb::float_(wait));
        else if (e.matches(PyExc_Exception))
            failure =
                "The account's working orders could not be learned from the gateway: " + text_of_failure(e);
        else
            throw;
    }
    if (!failure.empty()) {
        gate.attr("_failure") = vk::pystr(failure);
        co_return vk::pystr(failure);
    }
    nb::list others;
    for (nb::handle trade : answer)
        if (!own(gate, trade.attr("order"))) others.append(trade);
    gate.attr("_others") = others;
    gate.attr("_learnedAt") = at;
    gate.attr("_failure") = nb::none();
    co_return nb::make_tuple(others, at);
}

void start(nb::handle gate) {
    const long long index = nb::cast<long long>(gate.attr("_started")) + 1;
    gate.attr("_started") = nb::int_(index);
    gate.attr("_learningIndex") = nb::int_(index);
    // Started at once, not at the loop's next turn: the request goes out in this very call.
    nb::handle asyncio = vk::import("asyncio");
    gate.attr("_learning") = asyncio.attr("Task")(
        learn(nb::borrow(gate)), "loop"_a = asyncio.attr("get_running_loop")(), "eager_start"_a = true);
}

bool learning_now(nb::handle gate) {
    const nb::object task = gate.attr("_learning");
    return !task.is_none() && !vk::truthy(task.attr("done")());
}

// The answer to a request sent after this call: one in flight since before is waited out first,
// then a new one is sent (or joined, when another caller sent it after this call).
vk::Coro learned_after(nb::object gate) {
    nb::handle asyncio = vk::import("asyncio");
    const long long after = nb::cast<long long>(gate.attr("_started"));
    for (;;) {
        if (!learning_now(gate)) start(gate);
        const nb::object task = gate.attr("_learning");
        const long long index = nb::cast<long long>(gate.attr("_learningIndex"));
        nb::object answer = co_await asyncio.attr("shield")(task);
        if (index > after) co_return answer;
    }
}

bool is_bag_type(nb::handle contract) {
    return contract.attr("secType").equal(nb::str("BAG"));
}

// The contract whose tick rules price `contract` (a combination's first leg, each leg known to
// the contract look-ups first); None when a leg cannot be found.
vk::Coro priced_by(nb::object contracts, nb::object contract) {
    if (!is_bag_type(contract)) co_return contract;
    nb::object first = nb::none();
    for (nb::handle leg : contract.attr("comboLegs")) {
        nb::object found = contracts.attr("conIdCache").attr("get")(leg.attr("conId"));
        if (found.is_none()) {
            const nb::object asked = vk::attr_path<"ib_async.Contract">()("conId"_a = leg.attr("conId"));
            const nb::object answer = co_await contracts.attr("qualify")(asked);
            if (nb::len(answer) == 1 && product::is_qualified(answer[0])) found = answer[0];
        }
        if (found.is_none()) co_return nb::none();
        if (first.is_none()) first = found;
    }
    co_return first;
}

// The quotes that value an order on `contract`: its own, or a combination's legs' (its own row's
// quote, a net price, values it only when they do not come: a spread's legs, each valued at the
// side it trades at, are worth far more than their difference). One the host's quote table lacks
// is asked for as a pricing quote (no row of the table), and waited for at most
// PRICING_QUOTE_WAIT.
vk::Coro quotes_for(nb::object gate, nb::object contract) {
    std::vector<nb::object> needed;
    const bool legs = is_bag(contract);
    if (legs) {
        const nb::object known = gate.attr("contracts").attr("conIdCache");
        for (nb::handle leg : contract.attr("comboLegs")) {
            const nb::object found = known.attr("get")(leg.attr("conId"));
            if (!found.is_none()) needed.push_back(found);
        }
    } else {
        needed.push_back(contract);
    }
    nb::list asking;
    for (const nb::object& c : needed) asking.append(c);
    if (!vk::truthy(gate.attr("quotes").attr("price")(asking))) co_return nb::none();
    const double wait = *vk::seconds_setting("PRICING_QUOTE_WAIT");
    co_await product::quotes_arrived(
        gate.attr("_client"),
        [&gate, &needed, legs] {
            for (const nb::object& c : needed)
                if (!quote_of(gate, c, legs).twoSided()) return false;
            return true;
        },
        wait);
    co_return nb::none();
}

double allowed_age() {
    return *vk::seconds_setting("WORKING_ORDERS_AGE");
}

// Watches the store and each account's dict in it; false when one cannot be watched.
bool watched(const nb::dict& store) {
    if (!vk::watch_dict(store)) return false;
    for (auto [account, held] : store)
        if (!vk::watch_dict(held)) return false;
    return true;
}

// The changes of the accounts' dicts of `store`: while the store itself reads unchanged it holds
// the same dicts, so an unchanged sum means none of them changed. A change elsewhere (an order's
// trade added to the client's other stores) is not counted.
unsigned long long account_changes(const nb::dict& store) {
    unsigned long long sum = 0;
    for (auto [account, held] : store) sum += vk::watched_dict_changes(held);
    return sum;
}

// conId -> signed units, and conId -> the contract of a position not flat.
struct Read {
    nb::dict units, held;
};

Read read_positions(nb::handle client) {
    Read read;
    for (nb::handle p : client.attr("positions")()) {
        const nb::object contract = p.attr("contract");
        const nb::object conId = contract.attr("conId");
        const double position = vk::to_double(p.attr("position"));
        const double before = read.units.contains(conId) ? vk::to_double(read.units[conId]) : 0.0;
        read.units[conId] = nb::float_(before + position);
        if (position != 0) read.held[conId] = contract;
    }
    return read;
}

Holdings read_whole(nb::handle client) {
    Read read = read_positions(client);
    return Holdings(std::move(read.units), std::move(read.held));
}

}  // namespace

double Holdings::units(nb::handle conId) const {
    if (const std::optional<nb::object> judged = vk::dict_find(judged_, conId))
        return vk::to_double(nb::borrow<nb::tuple>(*judged)[0]);
    const std::optional<nb::object> read = vk::dict_find(units_, conId);
    return read ? vk::to_double(*read) : 0.0;
}

nb::object Holdings::holding(nb::handle conId) const {
    if (const std::optional<nb::object> judged = vk::dict_find(judged_, conId))
        return nb::borrow<nb::tuple>(*judged)[1];
    return vk::dict_find(held_, conId).value_or(nb::none());
}

void Holdings::judge(nb::handle conId, double units, nb::object contract) {
    judged_[conId] = nb::make_tuple(nb::float_(units), std::move(contract));
}

// Only the library's own client, whose `positions()` reads that store and nothing else, is known
// to keep them there.
std::optional<nb::dict> kept_positions(nb::handle client) {
    const std::optional<nb::object> answers = vk::optional_attr(client.type(), "positions");
    if (!answers || !answers->is(vk::attr_path<"ib_async.IB.positions">())) return std::nullopt;
    const nb::object store = client.attr("wrapper").attr("positions");
    if (!nb::isinstance<nb::dict>(store)) return std::nullopt;
    return nb::borrow<nb::dict>(store);
}

Holdings positions_held(nb::handle gate) {
    const nb::object client = gate.attr("_client");
    const std::optional<nb::dict> store = kept_positions(client);
    if (!store) return read_whole(client);
    nb::dict kept = nb::borrow<nb::dict>(gate.attr("_positions"));
    // What was read stands while the client keeps the same store and nothing in it has changed
    // since: a position told, an account added, the store emptied or replaced (a connection lost).
    if (kept.contains("store") && kept["store"].is(*store) &&
        nb::cast<unsigned long long>(kept["storeChanges"]) == vk::watched_dict_changes(*store) &&
        nb::cast<unsigned long long>(kept["changes"]) == account_changes(*store))
        return Holdings{nb::borrow<nb::dict>(kept["units"]), nb::borrow<nb::dict>(kept["held"])};
    kept.clear();
    if (!watched(*store)) return read_whole(client);
    const unsigned long long storeAt = vk::watched_dict_changes(*store);
    const unsigned long long at = account_changes(*store);
    Read read = read_positions(client);
    kept["store"] = *store;
    kept["storeChanges"] = nb::int_(storeAt);
    kept["changes"] = nb::int_(at);
    kept["units"] = read.units;
    kept["held"] = read.held;
    return Holdings(std::move(read.units), std::move(read.held));
}

std::optional<std::string> held_leg(nb::handle gate, nb::handle contract) {
    const Holdings held = holdings(gate);
    for (nb::handle id : traded_ids(contract)) {
        const nb::object holding = held.holding(id);
        if (!holding.is_none()) return vk::str(vk::attr_path<"velkor.helpers.nameForContract">()(holding));
    }
    return std::nullopt;
}

nb::list working_trades(nb::handle gate, nb::handle others) {
    nb::list out;
    for (nb::handle trade : gate.attr("_client").attr("openTrades")())
        if (own(gate, trade.attr("order"))) out.append(trade);
    for (nb::handle trade : others)
        if (!done(trade)) out.append(trade);
    return out;
}

nb::list working_trades_on(nb::handle gate, nb::handle others, nb::handle conId) {
    const nb::object client = gate.attr("_client");
    nb::list out;
    if (const std::optional<nb::list> on = product::contract_trades(client, conId)) {
        for (nb::handle trade : *on)
            if (own(gate, trade.attr("order")) && !done(trade)) out.append(trade);
    } else {
        for (nb::handle trade : client.attr("openTrades")())
            if (own(gate, trade.attr("order"))) out.append(trade);
    }
    for (nb::handle trade : others)
        if (!done(trade)) out.append(trade);
    return out;
}

namespace {

// This client's trade of the order's id, working or ended; None for a new order.
nb::object own_trade(nb::handle gate, nb::handle order) {
    const nb::object orderId = order.attr("orderId");
    if (!vk::truthy(orderId)) return nb::none();
    const nb::object trade = product::order_trade(gate.attr("_client"), gate.attr("clientId")(), orderId);
    return !trade.is_none() && own(gate, trade.attr("order")) ? trade : nb::none();
}

}  // namespace

nb::object working_trade_of(nb::handle gate, nb::handle order) {
    const nb::object trade = own_trade(gate, order);
    return trade.is_none() || done(trade) ? nb::none() : trade;
}

std::optional<std::string> ended_refusal(nb::handle gate, nb::handle order) {
    const nb::object trade = own_trade(gate, order);
    if (trade.is_none() || !done(trade)) return std::nullopt;
    return vk::format("Order {} is no longer working ({})", order.attr("orderId"),
                      trade.attr("orderStatus").attr("status"));
}

std::optional<std::string> take_account(nb::handle gate, nb::handle contract, Account& account, bool take) {
    // One answer judges one order: it is held in a list that the tasks copying this task's
    // context share, and taken out of it.
    const nb::object held = gate.attr("_judged").attr("get")(nb::none());
    nb::object answer = nb::none();
    if (!held.is_none() && nb::len(held) > 0) answer = take ? held.attr("pop")() : nb::object(held[0]);
    if (answer.is_none())
        return std::string(
            "The account's working orders and positions were not learned from the gateway for "
            "this order");
    if (nb::isinstance<nb::str>(answer)) return vk::str(answer);
    // The positions are followed: see the opening comment.
    if (answer[0].is_none()) {
        // Not asked: the account held nothing the order is on when it was made ready. A fill
        // since (the order would now reduce) is judged over no list of the other clients.
        if (const std::optional<std::string> name = held_leg(gate, contract))
            return vk::format(
                "The account came to hold {} as the order was made ready: its working orders were not "
                "learned from the gateway for this order",
                vk::pystr(*name));
        account = Account(nb::borrow(gate), nb::list());
        return std::nullopt;
    }
    account = Account(nb::borrow(gate), answer[0]);
    return std::nullopt;
}

namespace {

// Whether this task holds an answer learned for the order it makes ready, not yet taken by one
// and younger than WORKING_ORDERS_AGE: that order is being made ready again, and is judged over
// it rather than asking the gateway a second time.
// An answer asked for before `since` (the close lock's hold) judges no close: another terminal
// may have sent one meanwhile.
bool holds_fresh_answer(nb::handle gate, double since) {
    const nb::object held = gate.attr("_judged").attr("get")(nb::none());
    if (held.is_none() || nb::len(held) == 0) return false;
    const nb::object answer = held[0];
    if (nb::isinstance<nb::str>(answer) || answer[0].is_none()) return false;
    const double at = vk::to_double(answer[1]);
    return at >= since && vk::monotonic_seconds() - at < allowed_age();
}

// Whether the other clients' working orders can judge an order on `contract`: only what the
// account holds can be reduced, and only a reduction (a close, an order exempt from the size
// limits because it only reduces) is netted against them. Without a contract, they may.
bool others_judge(nb::handle gate, nb::handle contract) {
    return contract.is_none() || held_leg(gate, contract).has_value();
}

// The answer an order made ready now is judged over: one this line had already, reading the
// list (`openTrades`, `listedSince`: `evict` lists what closes a holding, then sends its
// closes), when no order has used it yet and it is younger than WORKING_ORDERS_AGE; else one
// asked for now.
vk::Coro learned_here(nb::object gate, double since) {
    const nb::object asked = gate.attr("_asked").attr("get")(nb::none());
    if (!asked.is_none()) {
        gate.attr("_asked").attr("set")(nb::none());
        nb::object answer = asked;  // an answer had, or the request under way
        if (!nb::isinstance<nb::tuple>(asked)) answer = co_await vk::import("asyncio").attr("shield")(asked);
        if (nb::isinstance<nb::str>(answer) ||
            (vk::to_double(answer[1]) >= since &&
             vk::monotonic_seconds() - vk::to_double(answer[1]) < allowed_age()))
            co_return answer;
    }
    co_return co_await learned_after(gate);
}

}  // namespace

void learn_soon(nb::handle gate) {
    if (!learning_now(gate) && has_loop()) start(gate);
}

nb::list last_listed(nb::handle gate) {
    const double allowed = allowed_age();
    const nb::object learnedAt = gate.attr("_learnedAt");
    const double now = vk::monotonic_seconds();
    const double age = learnedAt.is_none() ? INFINITY : now - vk::to_double(learnedAt);
    if (age > allowed) {
        // Said once for each list (or while none is had, once a WORKING_ORDERS_AGE), and only
        // when the other clients had working orders in it, or none was had: a list of none, as
        // one client alone on an account always has, is asked for again without a word.
        const nb::object told = gate.attr("_told");
        const bool again =
            told.is_none() || !told[0].equal(learnedAt) || now - vk::to_double(told[1]) > allowed;
        const bool matters = learnedAt.is_none() || nb::len(nb::object(gate.attr("_others"))) > 0;
        if (again && matters) {
            gate.attr("_told") = nb::make_tuple(learnedAt, nb::float_(now));
            const nb::object failure = gate.attr("_failure");
            if (learnedAt.is_none())
                vk::log::info(
                    "Other clients' working orders are not known yet{}: the gateway is asked for them now",
                    failure.is_none() ? nb::str("") : nb::str(" ({})").format(failure));
            else
                vk::log::info(
                    "Other clients' working orders are as the gateway listed them {} s ago (setting "
                    "WORKING_ORDERS_AGE: {} s); the gateway is asked again",
                    nb::str("{:.1f}").format(nb::float_(age)), nb::float_(allowed));
        }
        if (!learning_now(gate) && has_loop()) {
            start(gate);
            // asked for in this line: an order it goes on to make ready is judged over it
            gate.attr("_asked").attr("set")(gate.attr("_learning"));
        }
    }
    return working_trades(gate, gate.attr("_others"));
}

vk::Coro ready(nb::object gate, nb::object contract) {
    // Refused by name before anything is asked.
    vk::seconds_setting("WORKING_ORDERS_WAIT");
    vk::seconds_setting("PRICING_QUOTE_WAIT");
    end_pricing(gate);
    // The tick rules, legs and quotes first: they may take the gateway a while, and the account,
    // learned last, is then as fresh as it can be when the order is judged.
    if (!contract.is_none()) {
        const nb::object priced = co_await priced_by(gate.attr("contracts"), contract);
        if (!priced.is_none()) {
            // Fetched into memory for the check; one that cannot be had is refused there.
            const nb::object idb = gate.attr("idb")();
            try {
                co_await idb.attr("iiCache").attr("fetch")(idb, priced);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                vk::log::warning("[{}] The tick rules could not be loaded: {}", contract,
                                 vk::pystr(text_of_failure(e)));
            }
        }
        co_await quotes_for(gate, contract);
    }
    if (!others_judge(gate, contract)) {
        // nothing to ask: held as an answer of no list, so that the order is judged as made ready
        nb::list held;
        held.append(nb::make_tuple(nb::none(), nb::float_(vk::monotonic_seconds())));
        gate.attr("_judged").attr("set")(held);
        co_return nb::none();
    }
    // A possible close: judged and sent under the account's close lock, over an account asked
    // for once it is held.
    const nb::object since = co_await hold_close_lock(gate, contract);
    if (nb::isinstance<nb::str>(since)) {
        nb::list refused;
        refused.append(since);
        gate.attr("_judged").attr("set")(refused);
        co_return since;
    }
    if (holds_fresh_answer(gate, vk::to_double(since))) co_return nb::none();
    const nb::object answer = co_await learned_here(gate, vk::to_double(since));
    nb::list held;
    held.append(answer);
    gate.attr("_judged").attr("set")(held);
    co_return nb::isinstance<nb::str>(answer) ? answer : nb::none();
}

vk::Coro listed_since(nb::object gate, nb::object since) {
    // A line that lists what closes a holding (`evict`) judges its closes over that list: it
    // holds the account's close lock from the list on, so that no other terminal's close is
    // sent meanwhile, and the list is one asked for under it.
    const nb::object held = co_await hold_close_lock(gate, nb::none());
    if (nb::isinstance<nb::str>(held)) vk::raise(PyExc_ConnectionError, "{}", held);
    since = nb::float_(std::max(vk::to_double(since), vk::to_double(held)));
    const nb::object at = gate.attr("_learnedAt");
    nb::object answer;
    if (!at.is_none() && vk::to_double(at) >= vk::to_double(since))
        answer = nb::make_tuple(gate.attr("_others"), at);
    else
        answer = co_await learned_after(gate);
    if (nb::isinstance<nb::str>(answer)) vk::raise(PyExc_ConnectionError, "{}", answer);
    // listed for this line: an order it goes on to make ready is judged over it
    gate.attr("_asked").attr("set")(answer);
    co_return nb::none();
}

vk::Coro all_open_orders(nb::object gate) {
    const nb::object answer = co_await learned_after(gate);
    if (nb::isinstance<nb::str>(answer)) vk::raise(PyExc_ConnectionError, "{}", answer);
    co_return working_trades(gate, answer[0]);
}

void end_pricing(nb::handle gate) {
    gate.attr("quotes").attr("endPricing")(false);
}

}  // namespace velkor::ordergate
