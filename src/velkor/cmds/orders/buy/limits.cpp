// The size limits of an order that opens or adds to a position, for `buy` and for every other
// path that sends or changes one (the host's safeModify and scale-in automation call them through
// `limit_refusal` of this module): one rule, so that no path walks around it.
//
// Units count every leg by its ratio, value every leg at the side it trades at, and "only
// reduces" nets the position of the working orders that already reduce it.
#include <algorithm>
#include <cmath>

#include "velkor/cmds/orders/buy/buy.hpp"

namespace nb = nanobind;

namespace velkor::buy {
namespace {

// Any action other than SELL counts as a buy, so the result can be multiplied into a signed
// quantity.
double side_of(nb::handle action) {
    return action.equal(nb::str("SELL")) ? -1.0 : 1.0;
}

// Matches the same object, or another object for the same order. The order id is compared together
// with the client id because two clients may use the same order id.
bool is_excluded(nb::handle order, nb::handle exclude) {
    if (exclude.is_none()) return false;
    return order.is(exclude) || (order.attr("orderId").equal(exclude.attr("orderId")) &&
                                 order.attr("clientId").equal(exclude.attr("clientId")));
}

// What the working orders (all but `exclude`) still buy (+) and sell (-) of one contract.
struct Working {
    double buys = 0, sells = 0;
};

// Sums what is still unfilled, buys and sells apart, so that opposite orders do not cancel out: an
// order for 100 with 40 filled counts as 60.
Working working_for(nb::handle ib, nb::handle conId, nb::handle exclude) {
    Working working;
    for (nb::handle trade : ib.attr("openTrades")()) {
        const nb::object order = trade.attr("order");
        if (is_excluded(order, exclude)) continue;
        const double left = vk::to_double(order.attr("totalQuantity")) -
                            vk::float_or_nan(trade.attr("orderStatus").attr("filled"));
        if (!(left > 0)) continue;
        const double side = side_of(order.attr("action"));
        const nb::object contract = trade.attr("contract");
        // Stays 0 for a trade that does not touch this contract, which then adds nothing below.
        double signedUnits = 0;
        if (contract.attr("secType").equal(nb::str("BAG"))) {
            // The order's side and the leg's side multiply: selling 2 combinations whose SELL leg
            // has ratio 3 buys 6 of that leg, +6. A contract found in several legs is netted
            // within the order.
            for (nb::handle leg : contract.attr("comboLegs"))
                if (leg.attr("conId").equal(conId))
                    signedUnits +=
                        side * side_of(leg.attr("action")) * vk::to_double(leg.attr("ratio")) * left;
        } else if (contract.attr("conId").equal(conId)) {
            signedUnits = side * left;
        }
        (signedUnits > 0 ? working.buys : working.sells) += std::fabs(signedUnits);
    }
    return working;
}

double multiplier(nb::handle contract) {
    return product::multiplier_of(contract, {.when_empty = 1.0, .when_unreadable = 1.0});
}

}  // namespace

// Whole numbers print without decimals, 10000.0 as "10,000" and 0.5 as "0.5". The 1e15 bound keeps
// the cast to an integer in range; NaN and infinity take the float path.
nb::object quantity_text(double quantity) {
    if (quantity == std::trunc(quantity) && std::fabs(quantity) < 1e15)
        return nb::str("{:,}").format(nb::int_(static_cast<long long>(quantity)));
    return nb::str("{:,}").format(nb::float_(quantity));
}

// A buy pays the lower of limit and ask, or its limit when there is no ask, since it can pay no
// more. For a sell the limit is only a floor, so without a bid the result is NaN: limit 150 with
// bid 152 gives 152.
double trade_price(double signedQuantity, std::optional<double> limit, const Quote& quote) {
    if (signedQuantity > 0) {
        if (!limit) return quote.ask;
        return std::isfinite(quote.ask) ? std::min(*limit, quote.ask) : *limit;
    }
    if (!limit || !std::isfinite(quote.bid)) return quote.bid;
    return std::max(*limit, quote.bid);
}

// Every leg must oppose its position and fit in what working orders leave of it. Long 100 with 60
// already being sold, a sale of 40 passes and one of 50 does not.
bool only_reduces(nb::handle ib, const std::vector<Exposure>& legs, double quantity, nb::handle exclude) {
    nb::dict held;
    for (nb::handle p : ib.attr("positions")()) {
        const nb::object conId = p.attr("contract").attr("conId");
        const double before = held.contains(conId) ? vk::to_double(held[conId]) : 0.0;
        // Entries of the same contract add up, so 100 and -30 are held as 70.
        held[conId] = nb::float_(before + vk::to_double(p.attr("position")));
    }
    for (const Exposure& leg : legs) {
        const double change = quantity * leg.ratio;
        const nb::object conId = leg.contract.attr("conId");
        const double position = held.contains(conId) ? vk::to_double(held[conId]) : 0.0;
        // A contract not held gives 0 here, so the leg counts as opening.
        if (!(position * change < 0)) return false;
        const Working working = working_for(ib, conId, exclude);
        const double alreadyReducing = change > 0 ? working.buys : working.sells;
        if (!(std::fabs(change) + alreadyReducing <= std::fabs(position))) return false;
    }
    return true;
}

// Answers the refusal, or nothing when the order may go.
std::optional<std::string> limit_refusal(nb::handle ib, const std::vector<Exposure>& legs, double quantity,
                                         std::optional<double> limit, nb::handle named, nb::handle exclude) {
    // Tested first, so an order that only reduces needs neither a quote nor the settings.
    if (only_reduces(ib, legs, quantity, exclude)) return std::nullopt;
    // The limit prices the whole order, so it can stand for a leg's price only when that leg, at
    // ratio 1, is the order.
    const bool outright = legs.size() == 1 && std::fabs(legs.front().ratio) == 1;
    double units = 0, value = 0;
    for (const Exposure& leg : legs) {
        const double legQuantity = quantity * leg.ratio;
        const double price = outright ? trade_price(legQuantity, limit, leg.quote)
                                      : (legQuantity > 0 ? leg.quote.ask : leg.quote.bid);
        units += std::fabs(legQuantity);
        // Absolute amounts, so a sold leg adds to the value instead of offsetting a bought one.
        // Two spreads, buying at 3.00 and selling at 1.00 with multiplier 100, count 4 units and
        // 600 + 200 = 800.
        value += std::fabs(legQuantity) * std::fabs(price) * multiplier(leg.contract);
    }
    const double largest = product::number_setting("BUY_MAX_QUANTITY", "velkor.cmds.orders.buy");
    // Written as a negation so that a NaN on either side refuses.
    if (!(units <= largest)) {
        const nb::object limitText = quantity_text(largest);
        if (outright)
            return vk::format("{} exceeds the largest quantity of {} (setting BUY_MAX_QUANTITY)",
                              named.is_none() ? quantity_text(units) : nb::borrow(named), limitText);
        return vk::format("{} across the legs exceeds the largest quantity of {} (setting BUY_MAX_QUANTITY)",
                          quantity_text(units), limitText);
    }
    // One leg without its price makes the whole sum NaN; caught here, the refusal names the absent
    // quote instead of a worth of nan.
    if (std::isnan(value)) return std::string("No quote to value the order at the price it can trade at");
    const double worth = product::number_setting("BUY_MAX_VALUE", "velkor.cmds.orders.buy");
    if (!(value <= worth))
        return vk::format("An order worth {} exceeds the largest order value of {} (setting BUY_MAX_VALUE)",
                          nb::str("{:,.2f}").format(nb::float_(value)),
                          nb::str("{:,.2f}").format(nb::float_(worth)));
    return std::nullopt;
}

}  // namespace velkor::buy
