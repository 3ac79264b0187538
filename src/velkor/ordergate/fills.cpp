// The fills the positions do not hold yet. A fill reaches the client (its execution, its order's
// status "Filled") before the gateway's position message for it does, often by a while: judged
// over the position alone in that gap, a second sell of a holding already sold would pass as
// "only reduces" and open a short the limits never allowed. So the holding an order is judged
// over is the broker's, as a broker's own pre-trade check keeps it: the last position reported,
// plus every fill heard of since that report, each once.
//
// Each order's fills are known by contract: by its executions (an execution id once, a
// correction in place of what it corrects, a combination by its legs' executions) or by its
// status's filled part, whichever tells more, so that a status heard before its executions
// counts as much as they will. What an order is known to fill beyond what it was known to fill
// before is a fill heard of, kept for its contract in the order heard. A position message
// for the contract holds the fills heard before it in that order, as many as make its change
// from the last report (none, when it reports what was not heard: another client's fill); those
// are let go, once, so nothing counts twice when the position comes. An order first seen
// otherwise than sent by this gate (one an earlier session sent, another client's) counts only
// what it fills from then on: what it filled before is in the positions as reported. A new
// connection (the client's positions store made anew) reports every position afresh: what was
// heard before it is in that report. A report whose change no run of the fills heard makes (a
// fill heard and another client's reported together) leaves unsaid which of them it holds: the
// holding is then judged as the least that any of them leaves, flat where they differ in side, so
// that no order passes as "only reduces" over units the account may not hold.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <vk/numbers.hpp>

#include "velkor/ordergate/gate.hpp"

namespace velkor::ordergate {

using namespace nb::literals;

namespace {

// (client id, order id), or (LLONG_MIN, permanent id) for an order of no id (one entered by hand)
using OrderKey = std::pair<long long, long long>;
// conId -> signed units
using Units = std::map<long long, double>;

// Units closer than this are one figure (quantities are sums of floats).
constexpr double kSame = 1e-9;

}  // namespace

struct FillLedger {
    bool followed = false;
    nb::object store;                 // the client's positions store as last seen (None: it keeps none)
    std::map<OrderKey, Units> known;  // what each order is known to have filled
    std::unordered_map<long long, std::map<std::string, double>> reported;  // conId -> account -> position
    std::unordered_map<long long, std::vector<double>> unreported;          // conId -> fills since its report
    std::unordered_map<long long, nb::object> contracts;                    // conId -> the contract filled
    std::unordered_set<long long> unsure;  // conIds reported with a change no run of their fills made
};

namespace {

long long id_of(nb::handle value) {
    return nb::cast<long long>(nb::int_(value));
}

OrderKey key_of(nb::handle order) {
    const long long orderId = id_of(order.attr("orderId"));
    if (orderId != 0) return {id_of(order.attr("clientId")), orderId};
    return {LLONG_MIN, id_of(order.attr("permId"))};
}

double buys(nb::handle action) {
    return action.equal(nb::str("BUY")) ? 1.0 : -1.0;
}

// What the trade is known to have filled of each contract.
Units filled_units(nb::handle trade) {
    // by execution id less its last part (a correction's number): the last told stands
    std::map<std::string, std::pair<long long, double>> executions;
    for (nb::handle fill : trade.attr("fills")) {
        const nb::object contract = fill.attr("contract");
        if (is_bag(contract)) continue;  // a combination's own line: its legs' tell what it trades
        const nb::object execution = fill.attr("execution");
        std::string id = vk::str(execution.attr("execId"));
        if (const auto dot = id.rfind('.'); dot != std::string::npos) id.resize(dot);
        const double shares = vk::float_or_nan(execution.attr("shares"));
        if (!std::isfinite(shares)) continue;
        const double side = execution.attr("side").equal(nb::str("BOT")) ? 1.0 : -1.0;
        executions[id] = {id_of(contract.attr("conId")), side * shares};
    }
    Units known;
    for (const auto& [id, each] : executions) known[each.first] += each.second;
    const double filled = vk::float_or_nan(trade.attr("orderStatus").attr("filled"));
    if (!(filled > 0)) return known;
    const double side = buys(trade.attr("order").attr("action"));
    const nb::object contract = trade.attr("contract");
    Units told;
    if (!is_bag(contract)) {
        told[id_of(contract.attr("conId"))] = side * filled;
    } else {
        for (nb::handle leg : contract.attr("comboLegs"))
            told[id_of(leg.attr("conId"))] +=
                side * buys(leg.attr("action")) * vk::to_double(leg.attr("ratio")) * filled;
    }
    for (const auto& [conId, units] : told)
        if (std::fabs(units) > std::fabs(known[conId])) known[conId] = units;
    return known;
}

nb::object contract_in(nb::handle trade, long long conId) {
    const nb::object contract = trade.attr("contract");
    if (!is_bag(contract)) return contract;
    for (nb::handle fill : trade.attr("fills"))
        if (id_of(fill.attr("contract").attr("conId")) == conId) return nb::borrow(fill.attr("contract"));
    return nb::none();
}

// The contract's position of each account as the client has it now.
std::map<std::string, double> positions_now(nb::handle client, long long conId) {
    std::map<std::string, double> accounts;
    const nb::int_ key(conId);
    if (const std::optional<nb::dict> store = kept_positions(client)) {
        for (auto [account, held] : *store)
            if (nb::isinstance<nb::dict>(held) && nb::borrow<nb::dict>(held).contains(key))
                accounts[vk::str(account)] = vk::to_double(held[key].attr("position"));
        return accounts;
    }
    for (nb::handle p : client.attr("positions")())
        if (id_of(p.attr("contract").attr("conId")) == conId)
            accounts[vk::str(p.attr("account"))] = vk::to_double(p.attr("position"));
    return accounts;
}

// The positions the contract's fills are counted from: for a client that keeps a store of them
// (changed by its position messages alone), read from it when first needed; else as read when
// the gate began to follow it, and told since.
std::map<std::string, double>& base_of(FillLedger& ledger, nb::handle client, long long conId) {
    const auto found = ledger.reported.find(conId);
    if (found != ledger.reported.end()) return found->second;
    return ledger.reported[conId] =
               ledger.store.is_none() ? std::map<std::string, double>{} : positions_now(client, conId);
}

// What the trade is known to have filled beyond what it was, heard of as fills.
void note(FillLedger& ledger, nb::handle client, nb::handle trade) {
    Units now = filled_units(trade);
    const auto found = ledger.known.find(key_of(trade.attr("order")));
    if (found == ledger.known.end()) {
        ledger.known.emplace(key_of(trade.attr("order")), std::move(now));
        return;
    }
    Units& before = found->second;
    for (const auto& [conId, was] : before)
        if (!now.count(conId)) now[conId] = 0.0;  // a correction to nothing
    for (const auto& [conId, units] : now) {
        const double change = units - (before.count(conId) ? before.at(conId) : 0.0);
        if (std::fabs(change) <= kSame) continue;
        base_of(ledger, client, conId);
        ledger.unreported[conId].push_back(change);
        const nb::object contract = contract_in(trade, conId);
        if (!contract.is_none()) ledger.contracts[conId] = contract;
    }
    before = std::move(now);
}

double total(const std::map<std::string, double>& accounts) {
    double sum = 0;
    for (const auto& [account, units] : accounts) sum += units;
    return sum;
}

// What the contracts' fills are counted from, as the client holds them now: read whole only for a
// client that keeps no store (its positions are read as it answers them), else as needed (base_of).
void snapshot(FillLedger& ledger, nb::handle client) {
    ledger.reported.clear();
    if (!ledger.store.is_none() || !vk::optional_attr(client, "positions")) return;
    for (nb::handle p : client.attr("positions")())
        ledger.reported[id_of(p.attr("contract").attr("conId"))][vk::str(p.attr("account"))] =
            vk::to_double(p.attr("position"));
}

nb::object store_of(nb::handle client) {
    const std::optional<nb::dict> store = kept_positions(client);
    return store ? nb::object(*store) : nb::none();
}

// A new connection: its positions are reported afresh, holding every fill heard before it.
bool made_anew(FillLedger& ledger, nb::handle client) {
    const nb::object store = store_of(client);
    if (store.is(ledger.store)) return false;
    ledger.store = store;
    ledger.known.clear();
    ledger.unreported.clear();
    ledger.contracts.clear();
    ledger.unsure.clear();
    snapshot(ledger, client);
    return true;
}

// The contract's positions are reported as `accounts`: the fills heard first that make the
// change from the last report are in it, and let go (none, when it reports what was not heard:
// another client's fill; the fills heard stand).
void reported(FillLedger& ledger, long long conId, std::map<std::string, double> accounts) {
    std::map<std::string, double>& was = ledger.reported[conId];
    double at = total(was);
    const double now = total(accounts);
    was = std::move(accounts);
    const auto found = ledger.unreported.find(conId);
    if (found == ledger.unreported.end()) return;
    std::vector<double>& fills = found->second;
    std::size_t held = 0;
    bool matched = std::fabs(at - now) <= kSame;
    while (!matched && held < fills.size()) {
        at += fills[held++];
        matched = std::fabs(at - now) <= kSame;
    }
    if (!matched) {
        ledger.unsure.insert(conId);
        return;
    }
    fills.erase(fills.begin(), fills.begin() + static_cast<std::ptrdiff_t>(held));
    if (fills.empty()) {
        ledger.unreported.erase(found);
        ledger.contracts.erase(conId);
        ledger.unsure.erase(conId);
    }
}

// A position message, as the client tells it.
void told(FillLedger& ledger, nb::handle client, nb::handle position) {
    if (made_anew(ledger, client)) return;  // read afresh, this position in it
    const long long conId = id_of(position.attr("contract").attr("conId"));
    const auto found = ledger.reported.find(conId);
    if (found == ledger.reported.end() && !ledger.store.is_none()) return;  // read when needed
    std::map<std::string, double> accounts =
        found == ledger.reported.end() ? std::map<std::string, double>{} : found->second;
    accounts[vk::str(position.attr("account"))] = vk::to_double(position.attr("position"));
    reported(ledger, conId, std::move(accounts));
}

// What the client holds now of each contract with fills unreported, taken as reported: a
// listener of the client's that judges as a position message comes (before the gate's own
// hears it), and a client whose positions are live (the simulated broker in this process),
// judge over it with the fills it holds let go.
void caught_up(FillLedger& ledger, nb::handle client) {
    std::vector<long long> contracts;
    for (const auto& [conId, fills] : ledger.unreported) contracts.push_back(conId);
    for (const long long conId : contracts) {
        std::map<std::string, double> now = positions_now(client, conId);
        if (std::fabs(total(now) - total(ledger.reported[conId])) > kSame)
            reported(ledger, conId, std::move(now));
    }
}

FillLedger& ledger_of(nb::handle gate) {
    return nb::cast<FillLedger&>(gate.attr("_fillLedger"));
}

// Calls `heard(ledger, client, args)` for each of the client's `event`, while the gate lives.
template <typename Heard>
void listen(nb::handle gate, nb::handle client, const char* event, Heard heard) {
    const std::optional<nb::object> source = vk::optional_attr(client, event);
    if (!source) return;
    const nb::object weak = vk::import("weakref").attr("ref")(gate);
    source->attr("connect")(nb::cpp_function([weak, event, heard](nb::args args) {
                                const nb::object gate = weak();
                                if (gate.is_none()) return;
                                try {
                                    FillLedger& ledger = ledger_of(gate);
                                    heard(ledger, gate.attr("_client"), args);
                                } catch (nb::python_error& e) {
                                    if (!e.matches(PyExc_Exception)) throw;
                                    vk::log::exception(e, "The order gate could not follow the client's {}",
                                                       vk::pystr(event));
                                }
                            }),
                            "keep_ref"_a = true);
}

void follow(nb::handle gate, FillLedger& ledger) {
    if (ledger.followed) return;
    ledger.followed = true;
    const nb::object client = gate.attr("_client");
    ledger.store = store_of(client);
    snapshot(ledger, client);
    if (vk::optional_attr(client, "trades"))
        for (nb::handle trade : client.attr("trades")()) note(ledger, client, trade);  // as first seen
    const auto order = [](FillLedger& ledger, nb::handle client, const nb::args& args) {
        made_anew(ledger, client);
        note(ledger, client, args[0]);
    };
    listen(gate, client, "orderStatusEvent", order);
    listen(gate, client, "execDetailsEvent", order);
    listen(gate, client, "positionEvent", [](FillLedger& ledger, nb::handle client, const nb::args& args) {
        told(ledger, client, args[0]);
    });
}

nb::object contract_of(nb::handle gate, const FillLedger& ledger, long long conId) {
    if (const auto found = ledger.contracts.find(conId); found != ledger.contracts.end())
        return found->second;
    const nb::object known = gate.attr("contracts").attr("conIdCache").attr("get")(conId);
    if (!known.is_none()) return known;
    return vk::attr_path<"ib_async.Contract">()("conId"_a = conId);
}

}  // namespace

void bind_fill_ledger(nb::module_& m) {
    nb::class_<FillLedger>(m, "_FillLedger",
                           "The fills the order gate has heard of that no position holds yet.")
        .def(nb::init<>())
        .def(
            "unreported",
            [](const FillLedger& ledger) {
                nb::dict units;
                for (const auto& [conId, fills] : ledger.unreported) {
                    double sum = 0;
                    for (const double fill : fills) sum += fill;
                    units[nb::int_(conId)] = nb::float_(sum);
                }
                return units;
            },
            "conId -> the signed units filled since its position was reported.");
}

// The holding judged over a report that may hold any first run of `fills` (the rest still to
// come): the least of what each leaves, 0 where they differ in side.
double least_held(double reported, const std::vector<double>& fills) {
    double after = reported;  // every fill in the report
    double lowest = after, highest = after;
    for (auto fill = fills.rbegin(); fill != fills.rend(); ++fill) {
        after += *fill;
        lowest = std::min(lowest, after);
        highest = std::max(highest, after);
    }
    if (lowest <= 0 && highest >= 0) return 0;
    return lowest > 0 ? lowest : highest;
}

Holdings holdings(nb::handle gate) {
    FillLedger& ledger = ledger_of(gate);
    follow(gate, ledger);
    const nb::object client = gate.attr("_client");
    made_anew(ledger, client);
    if (!ledger.unreported.empty()) caught_up(ledger, client);
    // Only the contracts with fills unreported are judged anew: a copy of every position for
    // each of them would make a line cost more on a large account while a fill's position
    // message is still to come.
    Holdings held = positions_held(gate);
    for (const auto& [conId, fills] : ledger.unreported) {
        const nb::int_ key(conId);
        double units = held.units(key);
        if (ledger.unsure.contains(conId))
            units = least_held(units, fills);
        else
            for (const double fill : fills) units += fill;
        nb::object contract = nb::none();
        if (std::fabs(units) > kSame) {
            contract = held.holding(key);
            if (contract.is_none()) contract = contract_of(gate, ledger, conId);
        }
        held.judge(key, units, std::move(contract));
    }
    return held;
}

void follow_sent(nb::handle gate, nb::handle trade) {
    FillLedger& ledger = ledger_of(gate);
    follow(gate, ledger);
    ledger.known.try_emplace(key_of(trade.attr("order")));  // a change keeps what it filled
    note(ledger, gate.attr("_client"), trade);
}

}  // namespace velkor::ordergate
