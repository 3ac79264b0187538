// The size limits of an order that opens or adds to a position: one rule for every path that
// sends or changes an order, judged over the account's working orders of every client.
//
// Units count every leg by its ratio, value every leg at the side it trades at, and "only
// reduces" nets the position of the working orders (of any client) that already reduce it, so
// that two clients cannot each close the same holding and together open the other side.
#include <algorithm>
#include <cmath>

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

// What the working orders (all but `exclude`) still buy (+) and sell (-) of one contract.
struct Working {
    double buys = 0, sells = 0;
};

Working working_for(nb::handle trades, nb::handle conId, nb::handle exclude) {
    Working working;
    for (nb::handle trade : trades) {
        const nb::object order = trade.attr("order");
        if (is_excluded(order, exclude)) continue;
        const double left = vk::to_double(order.attr("totalQuantity")) -
                            vk::float_or_nan(trade.attr("orderStatus").attr("filled"));
        if (!(left > 0)) continue;
        const double side = side_of(order.attr("action"));
        const nb::object contract = trade.attr("contract");
        double signedUnits = 0;
        if (contract.attr("secType").equal(nb::str("BAG"))) {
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

bool only_reduces(nb::handle positions, nb::handle working, const std::vector<Exposure>& legs,
                  double quantity, nb::handle exclude) {
    nb::dict held;
    for (nb::handle p : positions) {
        const nb::object conId = p.attr("contract").attr("conId");
        const double before = held.contains(conId) ? vk::to_double(held[conId]) : 0.0;
        held[conId] = nb::float_(before + vk::to_double(p.attr("position")));
    }
    for (const Exposure& leg : legs) {
        const double change = quantity * leg.ratio;
        const nb::object conId = leg.contract.attr("conId");
        const double position = held.contains(conId) ? vk::to_double(held[conId]) : 0.0;
        if (!(position * change < 0)) return false;
        const Working already = working_for(working, conId, exclude);
        const double alreadyReducing = change > 0 ? already.buys : already.sells;
        if (!(std::fabs(change) + alreadyReducing <= std::fabs(position))) return false;
    }
    return true;
}

std::optional<std::string> limit_refusal(nb::handle positions, nb::handle working,
                                         const std::vector<Exposure>& legs, double quantity,
                                         std::optional<double> limit, nb::handle exclude) {
    if (only_reduces(positions, working, legs, quantity, exclude)) return std::nullopt;
    const bool outright = legs.size() == 1 && std::fabs(legs.front().ratio) == 1;
    double units = 0, value = 0;
    for (const Exposure& leg : legs) {
        const double legQuantity = quantity * leg.ratio;
        const double price = outright ? product::trade_price(legQuantity, limit, leg.quote.bid, leg.quote.ask)
                                      : (legQuantity > 0 ? leg.quote.ask : leg.quote.bid);
        units += std::fabs(legQuantity);
        value += std::fabs(legQuantity) * std::fabs(price) * multiplier(leg.contract);
    }
    const double largest = product::number_setting("BUY_MAX_QUANTITY");
    if (!(units <= largest)) {
        const nb::object limitText = product::quantity_text(largest);
        if (outright)
            return vk::format("{} exceeds the largest quantity of {} (setting BUY_MAX_QUANTITY)",
                              product::quantity_text(units), limitText);
        return vk::format("{} across the legs exceeds the largest quantity of {} (setting BUY_MAX_QUANTITY)",
                          product::quantity_text(units), limitText);
    }
    if (std::isnan(value)) return std::string("No quote to value the order at the price it can trade at");
    const double worth = product::number_setting("BUY_MAX_VALUE");
    if (!(value <= worth))
        return vk::format("An order worth {} exceeds the largest order value of {} (setting BUY_MAX_VALUE)",
                          nb::str("{:,.2f}").format(nb::float_(value)),
                          nb::str("{:,.2f}").format(nb::float_(worth)));
    return std::nullopt;
}

}  // namespace velkor::ordergate
