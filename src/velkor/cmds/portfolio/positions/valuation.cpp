// The money columns of a position row (close order, value, cost, profit and loss, the day's
// P&L from the host's live subscription) and its Greeks scaled to the whole position.
#include <cmath>
#include <limits>
#include <string>

#include "velkor/cmds/portfolio/positions/positions.hpp"

namespace velkor::positions {
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

cmd::Cell money(double value) {
    return cmd::Cell::text(cmd::money_text(value));
}

// What closing `quantity` (signed as held) at `price` earns over its cost: the same for a long
// and a short, whatever sign the host gives the price, and -cost at a price of zero.
double close_profit(double quantity, double price, double multiplier, double averageCost) {
    return quantity * (std::fabs(price) * multiplier - averageCost) + 0.0;  // never "-0.00"
}

// "closeOrder", "closeOrderValue" and "closeOrderProfit": the host's close price is one
// number or a list of (size, price) pairs, one per closing order.
void close_order_columns(const Held& held, Cells& row, nb::handle close, double multiplier) {
    if (nb::isinstance<nb::list>(close) || nb::isinstance<nb::tuple>(close)) {
        std::string names, values, profits;
        const char* gap = "";
        for (nb::handle pair : close) {
            names += gap + text(nb::str(pair));
            const double size = vk::to_double(pair[0]), price = vk::to_double(pair[1]);
            values += gap + cmd::money_text(size * price * multiplier);
            const double closed = std::copysign(std::fabs(size), held.quantity);
            profits += gap + cmd::money_text(close_profit(closed, price, multiplier, held.averageCost));
            gap = " ";
        }
        row[kCloseOrder] = cmd::Cell::text(names);
        row[kCloseOrderValue] = cmd::Cell::text(values);
        row[kCloseOrderProfit] = cmd::Cell::text(profits);
        return;
    }
    // A host without any price answers None: the close columns then read nan.
    const double price = close.is_none() ? kNaN : vk::to_double(close);
    row[kCloseOrderValue] = money(price * held.quantity * multiplier);
    row[kCloseOrderProfit] = money(close_profit(held.quantity, price, multiplier, held.averageCost));
    row[kCloseOrder] = close.is_none() ? cmd::Cell::real(kNaN) : cmd::Cell::of(close);
}

// "dailyPNL" from the host's live P&L object; the first run for a position subscribes.
void daily_pnl(const Host& host, const Held& held, Cells& row) {
    const nb::object& conId = held.conId;
    try {
        const nb::object daily = host.pnls[conId].attr("dailyPnL"_id);
        row[kDailyPNL] = cmd::helpers::isset(daily) ? cmd::Cell::of(daily) : cmd::Cell::real(-1);
        return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    const nb::object local = held.contract.attr("localSymbol");
    vk::log::warning("Subscribing to live PNL updates for: {}",
                     vk::truthy(local) ? local : held.contract.attr("symbol"));
    const nb::object pnl = host.ib.attr("reqPnLSingle")(host.state.attr("accountId"), "", conId);
    host.pnls[conId] = pnl;
}

}  // namespace

Host::Host(nb::handle self)
    : state(self.attr("state")),
      ib(self.attr("ib")),
      quotes(state.attr("quoteState")),
      pnls(state.attr("pnlSingle")),
      details(state.attr("detailsCache")),
      closePrices(state.attr("orderPricesForContracts")),
      lookupKey(vk::import("velkor.helpers").attr("lookupKey")) {}

Held held_of(nb::handle item) {
    Held held{.item = nb::borrow(item),
              .contract = item.attr("contract"_id),
              .position = item.attr("position"_id),
              .mark = item.attr("marketPrice"_id)};
    held.conId = held.contract.attr("conId"_id);
    held.type = text(held.contract.attr("secType"_id));
    held.quantity = vk::to_double(held.position);
    held.averageCost = vk::to_double(item.attr("averageCost"_id));
    held.marketPrice = vk::to_double(held.mark);
    held.multiplier = product::stated_multiplier(held.contract);  // once, for the value and the Greeks
    return held;
}

void value_position(const Host& host, const Held& held, Cells& row, nb::handle close, int digits) {
    const nb::object item = held.item;
    const double multiplier = held.multiplier_or(1.0);
    close_order_columns(held, row, close, multiplier);

    row[kMarketValue] = cmd::Cell::of(item.attr("marketValue"_id));
    row[kTotalCost] = cmd::Cell::real(held.averageCost * held.quantity);
    const nb::object unrealized = item.attr("unrealizedPNL"_id);
    row[kUnrealizedPNLPer] =
        cmd::Cell::real(held.quantity != 0 ? vk::to_double(unrealized) / std::fabs(held.quantity) : kNaN);
    row[kUnrealizedPNL] = cmd::Cell::of(unrealized);
    daily_pnl(host, held, row);

    const std::string& type = held.type;
    const bool perContract = type == "FUT" || type == "OPT" || type == "FOP";
    if (type == "BAG") {
        vk::log::info("available: {}", item);
    } else {
        // Options and futures report their cost for the whole contract, multiplier included.
        const double unitCost = perContract ? held.averageCost / multiplier : held.averageCost;
        const double change = perContract ? held.marketPrice * multiplier - held.averageCost
                                          : held.marketPrice - held.averageCost;
        row[kAverageCost] = cmd::Cell::real(rounded(unitCost, digits + 1));
        row[kPercent] = cmd::Cell::real(held.averageCost != 0 ? change / held.averageCost * 100 : kNaN);
    }
    // A short position shows its per-unit figures negated; a combo has no cost columns to flip.
    if (held.quantity < 0) {
        for (const Column column : {kPercent, kAverageCost, kMarketPrice}) {
            cmd::Cell& cell = row[column];
            if (cell.kind() == cmd::Cell::Real)
                cell = cmd::Cell::real(-cell.as_real());
            else if (cell.kind() != cmd::Cell::Missing)
                cell = cmd::Cell::real(-vk::to_double(cell.value()));
        }
    }
}

void position_greeks(const Host& host, const Held& held, Cells& row, nb::handle contract, nb::handle key,
                     bool start) {
    const double position = held.quantity, marketPrice = held.marketPrice;
    const std::string& type = held.type;
    double delta = 0.0, gamma = 0.0, theta = 0.0, vega = 0.0, undPrice = 0.0, multiplier = 1.0;
    if (type == "OPT" || type == "FOP") {
        const nb::object entry = vk::map_get(host.quotes, key);
        nb::object ticker = nb::none();
        if (vk::truthy(entry)) {
            ticker = entry.attr("ticker"_id);
        } else if (start) {
            host.state.attr("addQuoteFromContract")(contract);
            if (vk::contains(host.quotes, key)) ticker = host.quotes[key].attr("ticker");
        }
        const nb::object mg = vk::truthy(ticker) ? nb::object(ticker.attr("modelGreeks"_id)) : nb::none();
        // A model value counts when present and not zero (NaN counts and stays NaN).
        auto model = [&](nb::handle name, double fallback, bool round4) {
            if (mg.is_none()) return fallback;
            const nb::object v = nb::getattr(mg, name, nb::none());
            if (v.is_none()) return fallback;
            const double d = vk::to_double(v);
            if (d == 0.0) return fallback;
            return round4 ? rounded(d, 4) : d;
        };
        delta = model("delta"_id, 0.0, true);
        gamma = model("gamma"_id, 0.0, true);
        theta = model("theta"_id, 0.0, true);
        vega = model("vega"_id, 0.0, true);
        multiplier = held.multiplier_or(100.0);
        undPrice = model("undPrice"_id, marketPrice, false);
    } else if (type == "STK") {
        delta = 1.0;
        multiplier = held.multiplier_or(1.0);
        undPrice = marketPrice;
    } else {
        multiplier = held.multiplier_or(1.0);
    }
    const double scaledDelta = rounded(delta * position * multiplier, 4);
    row[kDelta] = cmd::Cell::real(scaledDelta);
    row[kGamma] = cmd::Cell::real(rounded(gamma * position * multiplier, 4));
    row[kTheta] = cmd::Cell::real(rounded(theta * position * multiplier, 4));
    row[kVega] = cmd::Cell::real(rounded(vega * position * multiplier, 4));
    row[kDollarValue] = cmd::Cell::real(rounded(scaledDelta * undPrice, 2));
}

}  // namespace velkor::positions
