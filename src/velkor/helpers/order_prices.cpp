// The prices the host's orders go at, for its order part (`orders`: its quote table `quotes`,
// broker port `ib`, contract look-ups `contracts` and instrument database `idb`, read at each
// call): a quote's midpoint added up in decimal, a price rounded to the trader's side of the
// instrument's tick, and the price a position's closing order goes at. A position table prices
// thousands of closes at once (closePrices: the order part read once for all of them, no call of
// the host for each); the same steps in the interpreter took 25-30 ms of its 3,000 rows.
#include <cmath>

#include <velkor/product/contracts.hpp>
#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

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
    if (!vk::truthy(contract.attr("conId"_id)) && !contract.attr("secType"_id).equal(nb::str("BAG")))
        return nb::none();
    return ib.attr("ticker"_id)(contract);
}

// Whether `ticker`'s class answers `method` with the client library's own Ticker method: the
// library's ticker, and a class of the host's that keeps it (the stand-in of a quote whose request
// has not gone out, as most of a large account's are). Looked up on each call: a class that
// changes the method later is asked itself.
bool keeps_library_method(nb::handle ticker, nb::handle method) {
    const nb::handle library = vk::cached<"ib_async.Ticker">();
    if (ticker.type().is(library)) return true;
    if (!nb::isinstance(ticker, library)) return false;
    return ticker.type().attr(method).is(library.attr(method));
}

// The client library's test of a two-sided quote (Ticker.hasBidAsk: a bid and an ask, neither the
// empty price -1 nor unset, each of a positive size), told here for a ticker that keeps the
// library's test (`librarys`: keeps_library_method's answer) and whose fields are plain floats, as
// a position table asks it of thousands; asked of the ticker itself otherwise.
bool has_bid_ask(nb::handle ticker, bool librarys) {
    if (librarys) {
        const nb::object bid = ticker.attr("bid"_id), bidSize = ticker.attr("bidSize"_id),
                         ask = ticker.attr("ask"_id), askSize = ticker.attr("askSize"_id),
                         unset = ticker.attr("defaults"_id).attr("unset"_id);
        const auto plain = [](nb::handle value) { return vk::is_exact<nb::float_>(value); };
        if (plain(bid) && plain(bidSize) && plain(ask) && plain(askSize) && plain(unset)) {
            const double none = vk::as_double(unset);
            const auto is_unset = [none](double v) { return (none != none && v != v) || v == none; };
            const double b = vk::as_double(bid), a = vk::as_double(ask);
            return b != -1 && !is_unset(b) && vk::as_double(bidSize) > 0 && a != -1 && !is_unset(a) &&
                   vk::as_double(askSize) > 0;
        }
    }
    return vk::truthy(ticker.attr("hasBidAsk"_id)());
}

// The ticker's market price (Ticker.marketPrice) where it has no two-sided quote: the library's
// own method gives the last price then, told here for a ticker that keeps both of its methods
// (`librarys`: that it keeps the test of a quote).
nb::object market_price_without_quote(nb::handle ticker, bool librarys) {
    if (librarys && keeps_library_method(ticker, "marketPrice"_id)) return ticker.attr("last"_id);
    return ticker.attr("marketPrice"_id)();
}

// The midpoint of a two-sided quote added up in decimal: the float sum of two prices on the tick
// can land off it (229.59 + 229.61 makes 229.60000000000002), which a sell's rounding takes up a
// tick.
double decimal_mid(nb::handle ticker) {
    const double bid = vk::to_double(ticker.attr("bid"_id)), ask = vk::to_double(ticker.attr("ask"_id));
    if (const std::optional<double> half = vk::decimal_midpoint(bid, ask)) return *half;
    return vk::to_double(vk::attr_path<"halvix.numeric.midpoint">()(bid, ask));
}

// What pricing a close reads of the host's order part, read once for a table of them: its quote
// table, broker port, known contracts and the instrument database's records.
struct Pricing {
    explicit Pricing(nb::handle orders)
        : ib(orders.attr("ib"_id)),
          quoteState(orders.attr("quotes"_id).attr("quoteState"_id)),
          conIdCache(orders.attr("contracts"_id).attr("conIdCache"_id)),
          idb(orders.attr("idb"_id)),
          records(idb.attr("iiCache"_id)) {}

    nb::object ib, quoteState, conIdCache, idb, records;
    nb::object held;  // the account's holdings by contract id, read when a price needs a mark
};

// The midpoint (or the market price) of the quote table's entry filed under `key`, else of the
// client's own ticker of `contract`: a combination's found by its legs, never the first ticker
// that shares its contract id (every combination shares one). None without a price.
nb::object quote_mid(nb::handle quoteState, nb::handle ib, nb::handle contract, nb::handle key) {
    const nb::object entry = vk::map_get(quoteState, key);
    const nb::object ticker =
        vk::truthy(entry) ? nb::object(entry.attr("ticker"_id)) : client_ticker(ib, contract);
    if (ticker.is_none()) return nb::none();
    const bool librarys = keeps_library_method(ticker, "hasBidAsk"_id);  // asked once for both
    if (!has_bid_ask(ticker, librarys)) {  // the library's test of a two-sided quote
        const nb::object market = market_price_without_quote(ticker, librarys);
        return no_price(market) ? nb::none() : market;
    }
    const double mid = decimal_mid(ticker);
    if (!std::isnan(mid)) return nb::float_(mid);
    const nb::object market = ticker.attr("marketPrice"_id)();
    return no_price(market) ? nb::none() : market;
}

nb::object quote_mid_of(nb::handle orders, nb::handle contract) {
    return quote_mid(orders.attr("quotes"_id).attr("quoteState"_id), orders.attr("ib"_id), contract,
                     vk::cached<"velkor.helpers.lookupKey">()(contract));
}

// `price` on the instrument's own ticks (its price bands included), rounded `direction`; None
// while the instrument's tick rules are not in memory (their fetch is started then) or do not
// cover its exchange.
nb::object on_ticks(const Pricing& pricing, nb::handle contract, nb::handle price, nb::handle direction) {
    const nb::object conId = contract.attr("conId"_id);
    const nb::object known = vk::map_get(pricing.conIdCache, conId, contract);
    const nb::object record = pricing.records.attr("lookup"_id)(known);
    if (record.is_none()) {
        pricing.idb.attr("load"_id)(known);
        return nb::none();
    }
    const nb::object places = nb::make_tuple(known.attr("exchange"_id), contract.attr("exchange"_id),
                                             contract.attr("primaryExchange"_id), "SMART");
    return record.attr("roundOn"_id)(places, price, direction);
}

nb::object round_for_side(nb::handle orders, nb::handle contract, nb::handle price, nb::handle action) {
    return on_ticks(Pricing(orders), contract, price, limit_direction(action));
}

// The price at which a closing order for the position would go: the quote's midpoint (or the
// portfolio mark without a live quote: `mark` when the caller has it, the first account's holding
// of the contract otherwise) on the instrument's own ticks, on the trader's side of one (a long's
// close sells, so up; a short's buys, so down); None while there is no price or the instrument's
// tick rules are not known.
nb::object close_price(Pricing& pricing, nb::handle contract, nb::handle key, nb::handle position,
                       nb::handle mark) {
    nb::object price = quote_mid(pricing.quoteState, pricing.ib, contract, key);
    if (price.is_none() && !mark.is_none()) {
        price = nb::borrow(mark);
    } else if (price.is_none()) {
        if (!pricing.held.is_valid()) pricing.held = pricing.ib.attr("portfolioByConId")();
        const nb::object items = vk::map_get(pricing.held, contract.attr("conId"_id));
        if (vk::truthy(items)) price = items[0].attr("marketPrice"_id);
    }
    if (no_price(price)) return nb::none();
    // a long's close sells, rounded up; a short's buys, rounded down
    const bool sells = position > nb::int_(0);
    return on_ticks(
        pricing, contract, price,
        sells ? vk::cached<"halvix.numeric.ROUND.UP">() : vk::cached<"halvix.numeric.ROUND.DOWN">());
}

nb::object close_price_of(nb::handle orders, nb::handle contract, nb::handle position, nb::handle mark) {
    Pricing pricing(orders);
    return close_price(pricing, contract, vk::cached<"velkor.helpers.lookupKey">()(contract), position, mark);
}

// The close prices of many positions at once (a position table's thousands), the host's order
// part read once for all of them; `keys` are the contracts' quote keys when the caller has them.
nb::list close_prices(nb::handle orders, nb::handle contracts, nb::handle positions, nb::handle marks,
                      nb::handle keys) {
    const std::size_t count = nb::len(contracts);
    if (nb::len(positions) != count || nb::len(marks) != count || (!keys.is_none() && nb::len(keys) != count))
        vk::raise(PyExc_ValueError, "closePrices: {} contracts but {} positions, {} marks", count,
                  nb::len(positions), nb::len(marks));
    Pricing pricing(orders);
    const nb::handle lookupKey = vk::cached<"velkor.helpers.lookupKey">();
    nb::list out;
    for (std::size_t i = 0; i < count; ++i) {
        const nb::object contract = contracts[i];
        const nb::object key = keys.is_none() ? lookupKey(contract) : nb::object(keys[i]);
        out.append(close_price(pricing, contract, key, positions[i], marks[i]));
    }
    return out;
}

// The midpoint value of a spread of `contracts` from each leg's held direction (a leg held in
// several accounts goes the way the last of them holds it, one not held as bought), the order part
// read once for all the legs: {"mid": None, "legs": n} while a leg has no price.
nb::dict spread_price(nb::handle orders, nb::handle contracts, nb::handle qty) {
    const nb::object quoteState = orders.attr("quotes"_id).attr("quoteState"_id), ib = orders.attr("ib"_id);
    const nb::object held = ib.attr("portfolioByConId")();
    const nb::handle lookupKey = vk::cached<"velkor.helpers.lookupKey">();
    const nb::int_ legs(nb::len(contracts));
    double total = 0.0;
    nb::dict out;
    for (nb::handle contract : contracts) {
        const nb::object mid = quote_mid(quoteState, ib, contract, lookupKey(contract));
        if (mid.is_none()) {
            out["mid"] = nb::none();
            out["legs"] = legs;
            return out;
        }
        const nb::object items = vk::map_get(held, contract.attr("conId"_id));
        const double way =
            vk::truthy(items) ? std::copysign(1.0, vk::to_double(items[-1].attr("position"_id))) : 1.0;
        total += way * vk::to_double(mid);
    }
    out["mid"] = vk::round_half_even(total, 2);
    out["legs"] = legs;
    out["qty"] = qty;
    return out;
}

}  // namespace

VK_MODULE_PART(order_prices, m) {
    m.def("limitDirection", &limit_direction, "side"_a.none(),
          "The rounding of a limit price of `side` to the trader's side of the tick: ROUND.DOWN to buy,\n"
          "ROUND.UP to sell, ROUND.NEAR for no side.");
    m.def("quoteMid", &quote_mid_of, "orders"_a, "contract"_a,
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
    m.def("closePrice", &close_price_of, "orders"_a, "contract"_a, "position"_a.none(),
          "mark"_a.none() = nb::none(),
          nb::sig("def closePrice(orders: object, contract: object, position: object | None, "
                  "mark: object | None = None) -> float | None"),
          "The price a closing order for the position would go at (the quote's midpoint, else the mark,\n"
          "on the trader's side of the tick); None without a price or tick rules.");
    m.def("closePrices", &close_prices, "orders"_a, "contracts"_a, "positions"_a, "marks"_a,
          "keys"_a.none() = nb::none(),
          nb::sig("def closePrices(orders: object, contracts: list, positions: list, marks: list, "
                  "keys: list[str] | None = None) -> list[float | None]"),
          "closePrice of each position at once (`keys`: the contracts' quote keys, when known), the order\n"
          "part read once for all of them.");
    m.def(
        "priceDigits", [](nb::handle details) { return product::price_digits(details); }, "details"_a.none(),
        nb::sig("def priceDigits(details: object | None) -> int"),
        "The price digits shown for a contract whose kept contract details are `details` (None: none\n"
        "kept): those of its minimum tick, at least two.");
    m.def("spreadPrice", &spread_price, "orders"_a, "contracts"_a, "qty"_a.none(),
          nb::sig("def spreadPrice(orders: object, contracts: list, qty: object) -> dict"),
          "The midpoint value of a spread of `contracts` from each leg's held direction, with its legs and\n"
          "`qty`; its mid None while a leg has no price.");
}
