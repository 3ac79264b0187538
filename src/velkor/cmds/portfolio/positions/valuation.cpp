// The money columns of a position row (close order, value, cost, profit and loss, the day's
// P&L from the host's live subscription) and its Greeks scaled to the whole position.
#include <cmath>
#include <limits>
#include <string>

#include "velkor/cmds/portfolio/positions/positions.hpp"

namespace velkor::positions {
using namespace nb::literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

nb::object money(double value) {
    return vk::builtin("format")(nb::float_(value), ",.2f");
}

nb::object joined(const nb::list& parts) {
    return nb::str(" ").attr("join")(parts);
}

// What closing `quantity` (signed as held) at `price` earns over its cost: the same for a long
// and a short, whatever sign the host gives the price, and -cost at a price of zero.
double close_profit(double quantity, double price, double multiplier, double averageCost) {
    return quantity * (std::fabs(price) * multiplier - averageCost) + 0.0;  // never "-0.00"
}

// "closeOrder", "closeOrderValue" and "closeOrderProfit": the host's close price is one
// number or a list of (size, price) pairs, one per closing order.
void close_order_columns(nb::handle item, nb::dict& row, nb::handle close, double multiplier) {
    const double position = vk::to_double(item.attr("position"));
    const double averageCost = vk::to_double(item.attr("averageCost"));
    if (nb::isinstance<nb::list>(close) || nb::isinstance<nb::tuple>(close)) {
        nb::list names, values, profits;
        for (nb::handle pair : close) {
            names.append(nb::str(pair));
            const double size = vk::to_double(pair[0]), price = vk::to_double(pair[1]);
            values.append(money(size * price * multiplier));
            const double closed = std::copysign(std::fabs(size), position);
            profits.append(money(close_profit(closed, price, multiplier, averageCost)));
        }
        row["closeOrder"] = joined(names);
        row["closeOrderValue"] = joined(values);
        row["closeOrderProfit"] = joined(profits);
        return;
    }
    // A host without any price answers None: the close columns then read nan.
    const double price = close.is_none() ? kNaN : vk::to_double(close);
    row["closeOrderValue"] = money(price * position * multiplier);
    row["closeOrderProfit"] = money(close_profit(position, price, multiplier, averageCost));
    row["closeOrder"] = close.is_none() ? nb::object(nb::float_(kNaN)) : nb::borrow(close);
}

// "dailyPNL" from the host's live P&L object; the first run for a position subscribes.
void daily_pnl(nb::handle self, nb::handle item, nb::dict& row) {
    const nb::object state = self.attr("state");
    const nb::object contract = item.attr("contract");
    const nb::object conId = contract.attr("conId");
    try {
        row["dailyPNL"] = state.attr("pnlSingle")[conId].attr("dailyPnL");
        if (!vk::truthy(vk::import("velkor.helpers").attr("isset")(row["dailyPNL"])))
            row["dailyPNL"] = nb::int_(-1);
        return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    const nb::object local = contract.attr("localSymbol");
    vk::log::warning("Subscribing to live PNL updates for: {}",
                     vk::truthy(local) ? local : contract.attr("symbol"));
    const nb::object pnl = self.attr("ib").attr("reqPnLSingle")(state.attr("accountId"), "", conId);
    state.attr("pnlSingle")[conId] = pnl;
}

}  // namespace

void value_position(nb::handle self, nb::handle item, nb::dict& row, const std::string& type, int digits) {
    const nb::object contract = item.attr("contract");
    const double position = vk::to_double(item.attr("position"));
    const double averageCost = vk::to_double(item.attr("averageCost"));
    const double marketPrice = vk::to_double(item.attr("marketPrice"));

    const nb::object close = self.attr("state").attr("orderPriceForContract")(contract, item.attr("position"),
                                                                              item.attr("marketPrice"));
    close_order_columns(item, row, close, product::multiplier_of(contract, {.when_empty = 1.0}));

    row["marketValue"] = item.attr("marketValue");
    row["totalCost"] = nb::float_(averageCost * position);
    const double unrealized = vk::to_double(item.attr("unrealizedPNL"));
    row["unrealizedPNLPer"] = nb::float_(position != 0 ? unrealized / std::fabs(position) : kNaN);
    row["unrealizedPNL"] = item.attr("unrealizedPNL");
    daily_pnl(self, item, row);

    const double multiplier = product::multiplier_of(contract, {.when_empty = 1.0});
    const bool perContract = type == "FUT" || type == "OPT" || type == "FOP";
    if (type == "BAG") {
        vk::log::info("available: {}", item);
    } else {
        // Options and futures report their cost for the whole contract, multiplier included.
        const double unitCost = perContract ? averageCost / multiplier : averageCost;
        const double change =
            perContract ? marketPrice * multiplier - averageCost : marketPrice - averageCost;
        row["averageCost"] = nb::float_(rounded(unitCost, digits + 1));
        row["%"] = nb::float_(averageCost != 0 ? change / averageCost * 100 : kNaN);
    }
    // A short position shows its per-unit figures negated; a combo has no cost columns to flip.
    if (position < 0) {
        for (const char* column : {"%", "averageCost", "marketPrice"})
            if (row.contains(column)) row[column] = nb::float_(-vk::to_double(row[column]));
    }
}

void position_greeks(nb::handle self, nb::handle item, nb::dict& row, const std::string& type,
                     nb::handle contract, bool start) {
    const double position = vk::to_double(item.attr("position"));
    const double marketPrice = vk::to_double(item.attr("marketPrice"));
    double delta = 0.0, gamma = 0.0, theta = 0.0, vega = 0.0, undPrice = 0.0, multiplier = 1.0;
    if (type == "OPT" || type == "FOP") {
        const nb::object state = self.attr("state");
        const nb::object quotes = state.attr("quoteState");
        const nb::object symkey = vk::import("velkor.helpers").attr("lookupKey")(contract);
        const nb::object entry = quotes.attr("get")(symkey);
        nb::object ticker = nb::none();
        if (vk::truthy(entry)) {
            ticker = entry.attr("ticker");
        } else if (start) {
            state.attr("addQuoteFromContract")(contract);
            if (vk::contains(quotes, symkey)) ticker = quotes[symkey].attr("ticker");
        }
        const nb::object mg = vk::truthy(ticker) ? nb::object(ticker.attr("modelGreeks")) : nb::none();
        // A model value counts when present and not zero (NaN counts and stays NaN).
        auto model = [&](const char* name, double fallback, bool round4) {
            if (mg.is_none()) return fallback;
            const nb::object v = nb::getattr(mg, name, nb::none());
            if (v.is_none()) return fallback;
            const double d = vk::to_double(v);
            if (d == 0.0) return fallback;
            return round4 ? rounded(d, 4) : d;
        };
        delta = model("delta", 0.0, true);
        gamma = model("gamma", 0.0, true);
        theta = model("theta", 0.0, true);
        vega = model("vega", 0.0, true);
        multiplier = product::multiplier_of(item.attr("contract"), {.when_empty = 100.0});
        undPrice = model("undPrice", marketPrice, false);
    } else if (type == "STK") {
        delta = 1.0;
        multiplier = product::multiplier_of(item.attr("contract"), {.when_empty = 1.0});
        undPrice = marketPrice;
    } else {
        multiplier = product::multiplier_of(item.attr("contract"), {.when_empty = 1.0});
    }
    const double scaledDelta = rounded(delta * position * multiplier, 4);
    row["delta"] = nb::float_(scaledDelta);
    row["gamma"] = nb::float_(rounded(gamma * position * multiplier, 4));
    row["theta"] = nb::float_(rounded(theta * position * multiplier, 4));
    row["vega"] = nb::float_(rounded(vega * position * multiplier, 4));
    row["dollarValue"] = nb::float_(rounded(scaledDelta * undPrice, 2));
}

}  // namespace velkor::positions
