// The size limits of an order that opens or adds to a position, and what a close may close: one
// rule for every path that sends or changes an order, judged over the account as the gateway
// reported it for that order (its positions and the working orders of every client).
//
// Units count every leg by its ratio, value every leg at the side it trades at, and "only
// reduces" nets the position of the working orders (of any client) that already reduce it, so
// that two clients cannot each close the same holding and together open the other side.
#include <algorithm>
#include <cmath>

#include <vk/settings.hpp>

#include "velkor/ordergate/gate.hpp"

namespace velkor::ordergate {
namespace {

double side_of(nb::handle action) {
    return action.equal(nb::str("SELL")) ? -1.0 : 1.0;
}

bool is_excluded(nb::handle order, nb::handle exclude) {
    if (exclude.is_none()) return false;
    return order.is(exclude) || (order.attr("orderId").equal(exclude.attr("orderId")) &&
                                 order.attr("clientId").equal(exclude.attr("clientId")));
}

double left_of(nb::handle trade) {
    return vk::to_double(trade.attr("order").attr("totalQuantity")) -
           vk::float_or_nan(trade.attr("orderStatus").attr("filled"));
}

// What one working trade still buys (+) or sells (-) of the contract `conId`.
double signed_units(nb::handle trade, nb::handle conId) {
    const double left = left_of(trade);
    if (!(left > 0)) return 0;
    const nb::object order = trade.attr("order");
    const double side = side_of(order.attr("action"));
    const nb::object contract = trade.attr("contract");
    if (!contract.attr("secType").equal(nb::str("BAG")))
        return contract.attr("conId").equal(conId) ? side * left : 0;
    double units = 0;
    for (nb::handle leg : contract.attr("comboLegs"))
        if (leg.attr("conId").equal(conId))
            units += side * side_of(leg.attr("action")) * vk::to_double(leg.attr("ratio")) * left;
    return units;
}

// What the working orders (all but `exclude`) still buy (+) and sell (-) of one contract.
struct Working {
    double buys = 0, sells = 0;
};

Working working_for(nb::handle trades, nb::handle conId, nb::handle exclude) {
    Working working;
    for (nb::handle trade : trades) {
        if (is_excluded(trade.attr("order"), exclude)) continue;
        const double units = signed_units(trade, conId);
        (units > 0 ? working.buys : working.sells) += std::fabs(units);
    }
    return working;
}

double multiplier(nb::handle contract) {
    return product::multiplier_of(contract, {.when_empty = 1.0, .when_unreadable = 1.0});
}

// What one unit of a combination's leg is valued at: the side it trades at (the ask to buy, the
// bid to sell), else its other side as shown; NaN for a leg with no quote at all.
double leg_price(const Exposure& leg, double legQuantity) {
    const double trades = legQuantity > 0 ? leg.quote.ask : leg.quote.bid;
    return std::isfinite(trades) ? trades : (legQuantity > 0 ? leg.quote.bid : leg.quote.ask);
}

// The legs of a combination that have no quote at all, by name.
nb::object unquoted_legs(const std::vector<Exposure>& legs) {
    nb::list names;
    for (const Exposure& leg : legs)
        if (!std::isfinite(leg.quote.bid) && !std::isfinite(leg.quote.ask))
            names.append(vk::attr_path<"velkor.helpers.nameForContract">()(leg.contract));
    return nb::str(", ").attr("join")(names);
}

}  // namespace

Holdings Account::held() const {
    return holdings(gate_);
}

Holdings Account::reported() const {
    return positions_held(gate_);
}

nb::list Account::working(nb::handle conId) const {
    if (!gate_.is_valid()) return nb::list();
    if (const std::optional<nb::object> found = vk::dict_find(working_, conId))
        return nb::borrow<nb::list>(*found);
    nb::list trades = working_trades_on(gate_, others_, conId);
    working_[conId] = trades;
    return trades;
}

bool only_reduces(const Account& account, const std::vector<Exposure>& legs, double quantity,
                  nb::handle exclude) {
    const Holdings held = account.held();
    for (const Exposure& leg : legs) {
        const double change = quantity * leg.ratio;
        const nb::object conId = leg.contract.attr("conId");
        const double position = held.units(conId);
        if (!(position * change < 0)) return false;
        const Working already = working_for(account.working(conId), conId, exclude);
        const double alreadyReducing = change > 0 ? already.buys : already.sells;
        if (!(std::fabs(change) + alreadyReducing <= std::fabs(position))) return false;
    }
    return true;
}

std::optional<std::string> size_refusal(const std::vector<Exposure>& legs, double quantity,
                                        std::optional<double> limit, Quote combined, bool priced,
                                        bool* unvalued) {
    const bool outright = legs.size() == 1 && std::fabs(legs.front().ratio) == 1;
    double units = 0, value = 0;
    for (const Exposure& leg : legs) {
        const double legQuantity = quantity * leg.ratio;
        const double price = outright ? product::trade_price(legQuantity, limit, leg.quote.bid, leg.quote.ask)
                                      : leg_price(leg, legQuantity);
        units += std::fabs(legQuantity);
        value += std::fabs(legQuantity) * std::fabs(price) * multiplier(leg.contract);
    }
    // A combination with a leg that has no quote at all is valued at the price its own quote (its
    // row's) lets it trade at, by its legs' multiplier: the gate asked for the legs' first.
    if (!outright && std::isnan(value) && combined.twoSided())
        value = std::fabs(quantity) *
                std::fabs(product::trade_price(quantity, limit, combined.bid, combined.ask)) *
                multiplier(legs.front().contract);
    const double largest = *vk::amount_setting("BUY_MAX_QUANTITY");
    if (!(units <= largest)) {
        const nb::object limitText = product::quantity_text(largest);
        if (outright)
            return vk::format("{} exceeds the largest quantity of {} (setting BUY_MAX_QUANTITY)",
                              product::quantity_text(units), limitText);
        return vk::format("{} across the legs exceeds the largest quantity of {} (setting BUY_MAX_QUANTITY)",
                          product::quantity_text(units), limitText);
    }
    if (std::isnan(value)) {
        if (unvalued != nullptr) *unvalued = true;
        if (!priced) return std::nullopt;  // judged by its units alone, as asked
        if (!outright)
            return vk::format("No quote to value the order: no bid and no ask for: {}", unquoted_legs(legs));
        return std::string("No quote to value the order at the price it can trade at");
    }
    const double worth = *vk::amount_setting("BUY_MAX_VALUE");
    if (!(value <= worth))
        return vk::format("An order worth {} exceeds the largest order value of {} (setting BUY_MAX_VALUE)",
                          nb::str("{:,.2f}").format(nb::float_(value)),
                          nb::str("{:,.2f}").format(nb::float_(worth)));
    return std::nullopt;
}

std::optional<std::string> limit_refusal(const Account& account, const std::vector<Exposure>& legs,
                                         double quantity, std::optional<double> limit, Quote combined,
                                         nb::handle exclude, bool priced) {
    if (only_reduces(account, legs, quantity, exclude)) return std::nullopt;
    return size_refusal(legs, quantity, limit, combined, priced);
}

std::string opened_by(const Account& account, const std::vector<Exposure>& legs, double quantity,
                      nb::handle exclude, double& units) {
    units = 0;
    const Holdings held = account.held();
    nb::list opened;
    for (const Exposure& leg : legs) {
        const double change = quantity * leg.ratio;
        const nb::object conId = leg.contract.attr("conId");
        const double position = held.units(conId);
        double reducible = 0;
        if (position * change < 0) {
            const Working already = working_for(account.working(conId), conId, exclude);
            reducible = std::max(std::fabs(position) - (change > 0 ? already.buys : already.sells), 0.0);
        }
        const double opens = std::fabs(change) - reducible;
        if (!(opens > 0)) continue;
        units += opens;
        opened.append(nb::str("{} {} of {}")
                          .format(product::quantity_text(opens), nb::str(change > 0 ? "long" : "short"),
                                  vk::attr_path<"velkor.helpers.nameForContract">()(leg.contract)));
    }
    return vk::str(nb::str(", ").attr("join")(opened));
}

double left_to_close(const Account& account, nb::handle contract, nb::handle action, std::string& note,
                     nb::handle exclude) {
    const nb::object conId = contract.attr("conId");
    const double held = account.held().units(conId);
    const double side = side_of(action);
    if (!(held * side < 0)) return 0;
    double closing = 0;
    nb::list named;
    for (nb::handle trade : account.working(conId)) {
        if (!trade.attr("order").attr("orderRef").equal(nb::str(kCloseRef))) continue;
        if (is_excluded(trade.attr("order"), exclude)) continue;
        const double units = signed_units(trade, conId);
        if (!(units * side > 0)) continue;
        closing += std::fabs(units);
        named.append(nb::str("{} of client {}")
                         .format(trade.attr("order").attr("orderId"), trade.attr("order").attr("clientId")));
    }
    if (closing > 0)
        note = vk::format(", {} of it closed by working closes (order {})", product::quantity_text(closing),
                          nb::str(", ").attr("join")(named));
    return std::max(std::fabs(held) - closing, 0.0);
}

}  // namespace velkor::ordergate
