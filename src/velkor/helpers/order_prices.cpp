// The prices the host's orders go at, for its order part (`orders`: its quote table `quotes`,
// broker port `ib`, contract look-ups `contracts` and instrument database `idb`, read at each
// call): a quote's midpoint added up in decimal, a price rounded to the trader's side of the
// instrument's tick, and the price a position's closing order goes at. A position table prices
// thousands of closes at once; the same steps in the interpreter took 25-30 ms of its 3,000 rows.
#include <cmath>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The rounding of a limit of `side` to the trader's side of the tick: down to buy, up to sell (for
// a credit too: a buy rounded down asks for more of it); the nearest tick for no side.
nb::object limit_direction(nb::handle side) {
    if (side.is_none()) return nb::borrow(vk::cached<"halvix.numeric.ROUND.NEAR">());
    const bool buy = side.attr("upper")().equal(nb::str("BUY"));
    return nb::borrow(buy ? vk::cached<"halvix.numeric.ROUND.DOWN">()
                          : vk::cached<"halvix.numeric.ROUND.UP">());
}

// Whether `price` is no price: None, or NaN (tested on its value: an identity shortcut of the
// interpreter's comparison would take a NaN for a price).
bool no_price(nb::handle price) {
    if (price.is_none()) return true;
    const std::optional<double> value = vk::try_double(price);
    return value && std::isnan(*value);
}

// The client's ticker of `contract`, or None; a contract without an id that is no combination has
// no key to find one by.
nb::object client_ticker(nb::handle ib, nb::handle contract) {
    if (!vk::truthy(contract.attr("conId")) && !contract.attr("secType").equal(nb::str("BAG")))
        return nb::none();
    return ib.attr("ticker")(contract);
}

// The quote's midpoint added up in decimal: the float sum of two prices on the tick can land off
// it (229.59 + 229.61 makes 229.60000000000002), which a sell's rounding takes up a tick; NaN
// without a two-sided quote (the library's own test of one).
double decimal_mid(nb::handle ticker) {
    if (!vk::truthy(ticker.attr("hasBidAsk")())) return NAN;
    const double bid = vk::to_double(ticker.attr("bid")), ask = vk::to_double(ticker.attr("ask"));
    if (const std::optional<double> half = vk::decimal_midpoint(bid, ask)) return *half;
    return vk::to_double(vk::attr_path<"halvix.numeric.midpoint">()(bid, ask));
}

// The midpoint (or the market price) of the quote table's entry for `contract`, else of the
// client's own ticker of it, found by the contract's key: a combination's by its legs, never the
// first ticker that shares its contract id (every combination shares one). None without a price.
nb::object quote_mid(nb::handle orders, nb::handle contract) {
    const nb::object key = vk::cached<"velkor.helpers.lookupKey">()(contract);
    const nb::object entry = orders.attr("quotes").attr("quoteState").attr("get")(key);
    const nb::object ticker =
        vk::truthy(entry) ? nb::object(entry.attr("ticker")) : client_ticker(orders.attr("ib"), contract);
    if (ticker.is_none()) return nb::none();
    const double mid = decimal_mid(ticker);
    if (!std::isnan(mid)) return nb::float_(mid);
    const nb::object market = ticker.attr("marketPrice")();
    return no_price(market) ? nb::none() : market;
}

// `price` on the instrument's own ticks (its price bands included), on the trader's side for an
// order to `action`: down to buy, up to sell. None while the instrument's tick rules are not in
// memory (their fetch is started then) or do not cover its exchange.
nb::object round_for_side(nb::handle orders, nb::handle contract, nb::handle price, nb::handle action) {
    const nb::object known =
        orders.attr("contracts").attr("conIdCache").attr("get")(contract.attr("conId"), contract);
    const nb::object idb = orders.attr("idb");
    const nb::object record = idb.attr("iiCache").attr("lookup")(known);
    if (record.is_none()) {
        idb.attr("load")(known);
        return nb::none();
    }
    const nb::object places = nb::make_tuple(known.attr("exchange"), contract.attr("exchange"),
                                             contract.attr("primaryExchange"), "SMART");
    return record.attr("roundOn")(places, price, limit_direction(action));
}

// The price at which a closing order for the position would go: the quote's midpoint (or the
// portfolio mark without a live quote: `mark` when the caller has it, the first account's holding
// of the contract otherwise) on the instrument's own ticks, on the trader's side of one (a long's
// close sells, so up; a short's buys, so down); None while there is no price or the instrument's
// tick rules are not known.
nb::object close_price(nb::handle orders, nb::handle contract, nb::handle position, nb::handle mark) {
    nb::object price = quote_mid(orders, contract);
    if (price.is_none() && !mark.is_none()) {
        price = nb::borrow(mark);
    } else if (price.is_none()) {
        const nb::object items =
            orders.attr("ib").attr("portfolioByConId")().attr("get")(contract.attr("conId"));
        if (vk::truthy(items)) price = items[0].attr("marketPrice");
    }
    if (no_price(price)) return nb::none();
    const bool sells = position > nb::int_(0);
    return round_for_side(orders, contract, price, nb::str(sells ? "SELL" : "BUY"));
}

}  // namespace

VK_MODULE_PART(order_prices, m) {
    m.def("limitDirection", &limit_direction, "side"_a.none(),
          "The rounding of a limit price of `side` to the trader's side of the tick: ROUND.DOWN to buy,\n"
          "ROUND.UP to sell, ROUND.NEAR for no side.");
    m.def("quoteMid", &quote_mid, "orders"_a, "contract"_a,
          nb::sig("def quoteMid(orders: object, contract: object) -> float | None"),
          "The midpoint (or the market price) of `contract`'s quote in the host's order part `orders`,\n"
          "added up in decimal; None without a price.");
    m.def(
        "roundForSide", &round_for_side, "orders"_a, "contract"_a, "price"_a.none(), "action"_a.none(),
        nb::sig(
            "def roundForSide(orders: object, contract: object, price: object | None, action: object | None) "
            "-> float | None"),
        "`price` on the instrument's ticks, on the trader's side for an order to `action`; None while\n"
        "its tick rules are not in memory (their fetch is started) or do not cover its exchange.");
    m.def("closePrice", &close_price, "orders"_a, "contract"_a, "position"_a.none(),
          "mark"_a.none() = nb::none(),
          nb::sig("def closePrice(orders: object, contract: object, position: object | None, "
                  "mark: object | None = None) -> float | None"),
          "The price a closing order for the position would go at (the quote's midpoint, else the mark,\n"
          "on the trader's side of the tick); None without a price or tick rules.");
}
