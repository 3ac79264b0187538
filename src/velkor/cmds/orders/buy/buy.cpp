// The `buy` command: one order for a symbol or a spread, sent through `ib.placeOrder`, the host's
// order gate (velkor.ordergate).
//
//   buy <symbol | "leg leg ..."> <quantity | $amount> [ALGO] [[@] price]
//
// A negative quantity (or "-$amount") sells. A spread is one quoted word of legs, each
// "[+|-][ratio*]name" ("-" sells the leg). Algorithms: LMT (alias LIM; the given price, else the
// quote's midpoint), MKT, MKT PRT (word PRTMKT), MIDPRICE (the given price as its cap) and AF
// (a limit at the far side of the quote, so it trades at once).
//
// Money safety, in the order of the run: the words are numbers as a trader types them or the
// line is refused (words.cpp); an instrument the broker takes no orders on (an index) is refused;
// every limit price is rounded to a valid tick by the instrument database before it is judged,
// on the trader's side of the tick (down to buy, up to sell; AF's price from the market towards
// trading), and an outright order's price must stay above zero; a price taken from the market
// needs the side of the quote it trades at (the ask to buy, the bid to sell; both for LMT's
// midpoint), waited for at most BUY_QUOTE_WAIT seconds, and so does an order without a typed
// price that the gate must value (by what it pays or receives); the
// gate then learns the account's working orders of every client and judges the order: one that
// opens or adds to a position may not exceed BUY_MAX_QUANTITY units or BUY_MAX_VALUE in value at
// the price it can trade at, every leg counted by its ratio (an order that only reduces
// positions, net of the working orders that already reduce them, is never held back; settings
// of velkor.ordergate); and the answer waits, at most BUY_ANSWER_WAIT seconds, for the broker's
// own, so that a refused order is answered as refused. Every refusal says that no order was sent.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nanobind/stl/optional.h>
#include <vk/settings.hpp>

#include "velkor/cmds/orders/buy/buy.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::buy {
namespace {

// Decimal places a price computed from quotes keeps before it is rounded to a tick: more than
// any tick has, fewer than the noise of binary sums.
constexpr int kQuotePlaces = 9;

constexpr const char* kHelp =
    R"(Send one order for a symbol or a spread, priced from the live quote or at a given limit.

    Usage:
        buy <symbol|"leg leg ..."> <quantity|$amount> [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]

    Arguments:
        * symbol: a symbol, quote key, option name or row reference (:N); a spread is one quoted
          word of legs, each [+|-][ratio*]name, "-" selling that leg.
        * quantity: a signed whole number (negative sells), or a dollar amount $N (-$N sells);
          thousands may be grouped as 10_000 (and $10,000).
        * algorithm: LMT (or LIM) at the price or the quote's midpoint; MKT; PRTMKT (protected
          market); MIDPRICE (the price, if given, as its cap); AF (limit at the far side).
        * price: the limit price, rounded to a valid tick on the trader's side (down to buy,
          up to sell).

    Limits: an order that opens or adds to a position is refused above BUY_MAX_QUANTITY units
    (10,000) or BUY_MAX_VALUE in value (1,000,000), settings of velkor.ordergate.

    Examples:
        buy AAPL 10 LMT 150.25
        buy AAPL -10 MKT
        buy SPY $5000 AF
        buy "SPY260116C00590000 -SPY260116C00600000" 2 LMT 1.50
    )";

// The order being built: what the market and the words made of the request.
struct Order {
    nb::object contract, key;
    std::vector<Leg> legs;  // one BUY leg of ratio 1 for an outright order
    std::vector<nb::object> legContracts;
    std::vector<nb::object> entries;  // the legs' live quotes, once asked for
    bool spread = false;              // a combination (typed as legs, or a row's): a credit is its price
    double multiplier = 1;            // of one unit's price: a combination's is its first leg's
};

// A combination: a spread typed as legs, or one a row of the quote table holds.
bool is_combination(nb::handle contract) {
    return contract.attr("secType").equal(nb::str("BAG"));
}

// The multiplier of one unit's price of `contract`: a combination (a row of the quote table
// that holds a spread) is priced by its legs, and takes its first leg's.
double unit_multiplier(nb::handle state, nb::handle contract) {
    nb::object priced = nb::borrow(contract);
    if (is_combination(contract) && vk::truthy(contract.attr("comboLegs"))) {
        const nb::object leg =
            state.attr("conIdCache").attr("get")(contract.attr("comboLegs")[0].attr("conId"));
        if (!leg.is_none()) priced = leg;
    }
    return product::multiplier_of(priced, {.when_empty = 1.0, .when_unreadable = 1.0});
}

nb::dict nothing_sent(nb::handle key, const std::string& why) {
    return product::error_answer("[{}] {}; no order sent", key, vk::pystr(why));
}

// The live quote of one contract, its sides as an order reads them (product::quoted_bid: a bid of
// 0 is a price for a spread's leg); a combination's own quote (a row holding a spread) as it stands.
Quote quote_of(nb::handle entry, bool combination, bool leg) {
    Quote q{vk::float_or_nan(entry.attr("bid")), vk::float_or_nan(entry.attr("ask"))};
    if (combination) return q;
    return Quote{product::quoted_bid(q.bid, leg), product::quoted_ask(q.ask)};
}

// The order's quote from its legs': what buying it pays at the asks and receives at the bids.
Quote combined_quote(const Order& order) {
    const std::vector<Leg>& legs = order.legs;
    Quote total{0, 0};
    for (size_t i = 0; i < legs.size(); ++i) {
        const Quote q = quote_of(order.entries[i], is_combination(order.legContracts[i]), order.spread);
        if (legs[i].action == "BUY") {
            total.bid += q.bid * legs[i].ratio;
            total.ask += q.ask * legs[i].ratio;
        } else {
            total.bid -= q.ask * legs[i].ratio;
            total.ask -= q.bid * legs[i].ratio;
        }
    }
    return total;
}

// The contract (a spread's combination of qualified legs) and its quote key; an error map when
// a symbol is unknown or a spread is malformed.
vk::Coro resolve(nb::object state, nb::object symbol, Order* order) {
    const std::string text = vk::str(symbol);
    order->spread = text.find(' ') != std::string::npos;
    if (!order->spread) {
        const nb::object found = co_await state.attr("positionalQuoteRepopulate")(symbol);
        if (found[1].is_none()) co_return nothing_sent(symbol, vk::format("Unknown symbol: {}", symbol));
        order->contract = found[1];
        order->key = found[0];
        order->spread = is_combination(order->contract);
        order->legs.push_back(Leg{.action = "BUY"});
        order->legContracts.push_back(order->contract);
        order->multiplier = unit_multiplier(state, order->contract);
        co_return nb::none();
    }
    if (auto error = parse_legs(text, order->legs)) co_return product::error_answer(*error);
    nb::list comboLegs;
    nb::handle ComboLeg = vk::import("ib_async").attr("ComboLeg");
    for (const Leg& leg : order->legs) {
        const nb::object found = co_await state.attr("positionalQuoteRepopulate")(leg.text);
        if (found[1].is_none()) co_return nothing_sent(symbol, vk::format("Unknown symbol: {}", leg.text));
        order->legContracts.push_back(found[1]);
        comboLegs.append(ComboLeg("conId"_a = found[1].attr("conId"), "ratio"_a = leg.ratio,
                                  "action"_a = leg.action, "exchange"_a = "SMART"));
    }
    const nb::object first = order->legContracts.front();
    for (const nb::object& c : order->legContracts)
        if (!c.attr("symbol").equal(first.attr("symbol")))
            co_return nothing_sent(symbol, "Spread legs must share one underlying");
    order->contract = vk::import("ib_async")
                          .attr("Bag")("symbol"_a = first.attr("symbol"), "exchange"_a = "SMART",
                                       "currency"_a = first.attr("currency"), "comboLegs"_a = comboLegs);
    order->key = symbol;
    order->multiplier = unit_multiplier(state, first);
    co_return nb::none();
}

// One side of a quote as the refusal names it: its price, or "no bid" for one not there (never
// the "nan" it is held as).
std::string side_text(std::string_view side, double price) {
    return std::isfinite(price) ? vk::format("{} {}", side, price) : vk::format("no {}", side);
}

// The sides of a quote an order reads: the one it trades at (the ask to buy, the bid to sell),
// or both (a midpoint).
struct Sides {
    bool bid = false, ask = false;
    bool in(const Quote& q) const { return (!bid || std::isfinite(q.bid)) && (!ask || std::isfinite(q.ask)); }
};

Sides trading_side(bool buying) {
    return buying ? Sides{.ask = true} : Sides{.bid = true};
}

// The order's quote, waited for at most BUY_QUOTE_WAIT seconds until it holds the sides the order
// reads (`wanted`); refused when it lacks one the order `needs` (a price, a size or a value the
// market alone sets), naming the side.
vk::Coro await_quote(nb::object state, nb::object ib, Order* order, Quote* quote, Sides wanted, bool needs) {
    order->entries.clear();
    for (const nb::object& c : order->legContracts)
        order->entries.push_back(state.attr("addQuoteFromContract")(c));
    const double wait = *vk::seconds_setting("BUY_QUOTE_WAIT");
    co_await product::quotes_arrived(ib, [order, wanted] { return wanted.in(combined_quote(*order)); }, wait);
    *quote = combined_quote(*order);
    if (!needs || wanted.in(*quote)) co_return nb::none();
    const std::string sides =
        vk::format("{}, {}", side_text("bid", quote->bid), side_text("ask", quote->ask));
    if (wanted.bid && wanted.ask)
        co_return nothing_sent(order->key, vk::format("No two-sided quote ({})", sides));
    co_return nothing_sent(order->key, wanted.ask ? vk::format("No ask to buy at ({})", sides)
                                                  : vk::format("No bid to sell at ({})", sides));
}

nb::object sent_text(nb::handle action, double quantity, nb::handle orderType, nb::handle limit) {
    return nb::str("{} {} {}{}")
        .format(action, product::quantity_text(quantity), orderType,
                limit.is_none() ? nb::str("") : nb::str(" @ {}").format(limit));
}

// The limit price on the instrument's ticks (None for an order without one), judged once
// rounded: a price that rounds to nothing would sell at any bid.
vk::Coro limit_price(nb::object state, const Request& request, const Order* order, const Quote* quote,
                     nb::object* rounded) {
    const bool buying = request.amount > 0;
    std::optional<double> limit = request.price;
    if (request.algo == "LMT" && !limit) limit = (quote->bid + quote->ask) / 2;
    if (request.algo == "AF" && !limit) limit = buying ? quote->ask : quote->bid;
    *rounded = nb::none();
    if (!limit) co_return nb::none();
    // A price made from quotes carries the binary noise of its sums (1.7999999999999998 for
    // 1.8): cleared first, so that rounding to a side does not take a whole tick for it.
    if (!request.price) limit = vk::round_half_even(*limit, kQuotePlaces);
    // AF trades at once: its price from the market rounds towards trading. Any other limit
    // rounds to the trader's side of the tick, never paying more or taking less than asked
    // (down to buy, up to sell; for a credit, a buy rounded down asks for more of it).
    nb::handle ROUND = vk::import("halvix.numeric").attr("ROUND");
    nb::object direction = ROUND.attr(buying ? "DOWN" : "UP");
    if (!request.price && request.algo == "AF") direction = ROUND.attr(buying ? "UP" : "DOWN");
    nb::object onTick =
        co_await state.attr("idb").attr("round")(order->contract, nb::float_(*limit), direction);
    if (onTick.is_none()) co_return nothing_sent(order->key, "No tick rules for this instrument");
    onTick = vk::builtin("float")(onTick);
    if (!order->spread && !(vk::to_double(onTick) > 0))
        co_return nothing_sent(order->key, vk::format("Not a valid price: {} is {} at this contract's tick",
                                                      nb::float_(*limit), onTick));
    *rounded = onTick;
    co_return nb::none();
}

// The quantity to send: the typed one, or as many as the typed dollars buy at the price it can
// trade at.
std::variant<double, nb::dict> order_quantity(const Request& request, const Order& order, const Quote& quote,
                                              nb::handle rounded) {
    const bool buying = request.amount > 0;
    const std::optional<double> limit =
        rounded.is_none() ? std::nullopt : std::optional<double>(vk::to_double(rounded));
    const double price = product::trade_price(buying ? 1.0 : -1.0, limit, quote.bid, quote.ask);
    const double each = std::fabs(price) * order.multiplier;
    double quantity = std::fabs(request.amount);
    if (request.money) {
        if (!(each > 0))
            return nothing_sent(order.key, vk::format("Cannot size ${} at a price of {}",
                                                      nb::float_(quantity), nb::float_(price)));
        quantity = std::floor(quantity / each);
        if (quantity < 1)
            return nothing_sent(
                order.key, vk::format("${} does not cover one at {}", nb::float_(std::fabs(request.amount)),
                                      nb::float_(price)));
    }
    return quantity;
}

// Sends the order through the gate and answers with what was sent, once the broker has answered
// it (at most BUY_ANSWER_WAIT seconds): an order the gate or the broker refuses is answered as
// refused.
vk::Coro send_order(nb::object ib, const Request& request, const Order* order, double quantity,
                    nb::object rounded) {
    std::string orderType = request.algo;
    if (orderType == "AF") orderType = "LMT";
    if (orderType == "PRTMKT") orderType = "MKT PRT";
    const nb::object key = order->key;
    const nb::object action = nb::str(request.amount > 0 ? "BUY" : "SELL");
    const nb::object type = vk::pystr(orderType);
    nb::object sent =
        vk::import("ib_async")
            .attr("Order")("action"_a = action, "totalQuantity"_a = quantity, "orderType"_a = type);
    if (!rounded.is_none()) sent.attr("lmtPrice") = rounded;
    // The account's working orders as the gateway lists them now, for the gate's limits.
    co_await ib.attr("ready")(order->contract);
    nb::object trade;
    std::optional<std::string> gateRefusal;
    try {
        trade = ib.attr("placeOrder")(order->contract, sent);
    } catch (nb::python_error& e) {
        if (!e.matches(vk::type("velkor.ordergate", "OrderRefused"))) throw;
        gateRefusal = vk::str(nb::str(e.value()));
    }
    if (gateRefusal) co_return nothing_sent(key, *gateRefusal);
    const double answerWait = *vk::seconds_setting("BUY_ANSWER_WAIT");
    const nb::object answer = co_await product::broker_answer(ib, trade, answerWait);
    const nb::object orderId = trade.attr("order").attr("orderId");
    // What went out: a close the gate cut to what was left to close is said as sent.
    quantity = vk::to_double(trade.attr("order").attr("totalQuantity"));
    const nb::object what = sent_text(action, quantity, type, rounded);
    if (const std::optional<std::string> refusal = product::refusal_of(answer)) {
        vk::log::error("[{}] The broker refused order {} ({}): {}", key, orderId, what, vk::pystr(*refusal));
        nb::dict refused = product::error_answer("[{}] The broker refused order {} ({}): {}", key, orderId,
                                                 what, vk::pystr(*refusal));
        refused["orderId"] = orderId;
        co_return refused;
    }
    vk::log::info("[{}] Sent order {}: {}", key, orderId, what);
    if (const std::optional<std::string> held = product::held_back(answer))
        vk::log::warning("[{}] Order {} is not at the broker yet: {}; it goes out when the library lets it",
                         key, orderId, vk::pystr(*held));
    else if (answer.is_none())
        vk::log::warning("[{}] No answer from the broker to order {} within {} s", key, orderId,
                         nb::float_(answerWait));
    co_return product::answer({{"orderId", orderId},
                               {"symbol", key},
                               {"action", action},
                               {"quantity", nb::float_(quantity)},
                               {"orderType", type},
                               {"limit", rounded},
                               {"algo", vk::pystr(request.algo)},
                               {"status", trade.attr("orderStatus").attr("status")}});
}

// Why the broker takes no order on `contract` (an index, ...), as the gate says; nothing when it
// trades it.
std::optional<std::string> untradable(nb::handle contract) {
    const nb::object why = vk::attr_path<"velkor.ordergate.untradable_refusal">()(contract);
    if (why.is_none()) return std::nullopt;
    return vk::str(why);
}

// An order's words read by `buy`'s own rule, for the host's order language: a map of the
// symbol, the signed quantity (or dollars), whether it is dollars, the algorithm and the typed
// price (None when none); ValueError with `buy`'s refusal for words that are no order.
nb::dict read_order(nb::handle words) {
    Request request;
    if (auto error = parse(nb::list(words), request)) {
        // The reason alone: the caller's own command says what it does with a refused order.
        const std::string tail = std::string("; no order sent. ") + kUsage;
        if (error->size() > tail.size() && error->ends_with(tail)) error->resize(error->size() - tail.size());
        vk::raise(PyExc_ValueError, "{}", vk::pystr(*error));
    }
    return product::answer({{"symbol", request.symbol},
                            {"quantity", nb::float_(request.amount)},
                            {"money", nb::bool_(request.money)},
                            {"algo", vk::pystr(request.algo)},
                            {"price", request.price ? nb::object(nb::float_(*request.price)) : nb::none()}});
}

// Each step answers None to go on, or the refusal the run ends with.
vk::Coro run(nb::object self) {
    Request request;
    if (auto error = parse(self.attr("words"), request)) co_return product::error_answer(*error);
    const nb::object state = self.attr("state");
    const nb::object ib = self.attr("ib");
    Order order;
    if (const nb::object refused = co_await resolve(state, request.symbol, &order); !refused.is_none())
        co_return refused;
    for (const nb::object& contract : order.legContracts)
        if (const std::optional<std::string> why = untradable(contract))
            co_return nothing_sent(order.key, *why);

    // A price from the market needs the side it trades at (LMT's midpoint both); so do sizing a
    // dollar amount and valuing an order that may open a position, by what a buy pays (the ask)
    // and a sell receives (the bid). A typed limit values the order too, yet the market's side
    // tells whether it reaches through (a sell without a bid cannot be valued).
    const bool priced = (request.algo == "LMT" && !request.price) || request.algo == "AF";
    const bool midpoint = request.algo == "LMT" && !request.price;
    co_await ib.attr("ready")(order.contract);
    const nb::object action = nb::str(request.amount > 0 ? "BUY" : "SELL");
    const bool mayOpen = request.money || !vk::truthy(ib.attr("onlyReduces")(
                                              order.contract, action, nb::float_(std::fabs(request.amount))));
    Quote quote;
    if (priced || mayOpen) {
        const bool needs = priced || !request.price;
        const Sides wanted = midpoint ? Sides{.bid = true, .ask = true} : trading_side(request.amount > 0);
        if (const nb::object refused = co_await await_quote(state, ib, &order, &quote, wanted, needs);
            !refused.is_none())
            co_return refused;
    }
    nb::object rounded;
    if (const nb::object refused = co_await limit_price(state, request, &order, &quote, &rounded);
        !refused.is_none())
        co_return refused;
    const auto quantity = order_quantity(request, order, quote, rounded);
    if (const nb::dict* refused = std::get_if<nb::dict>(&quantity)) co_return *refused;
    co_return co_await send_order(ib, request, &order, std::get<double>(quantity), rounded);
}

// The module's names a user may set are its own settings; the order limits, which lived here
// once, are the order gate's, and setting them here (or a misspelt setting) would change nothing:
// refused, naming where they live.
void set_setting(nb::handle module, nb::handle name, nb::handle value) {
    const std::string text = vk::str(name);
    // A setting's name is in capitals (BUY_QUOTE_WAIT); the module's other names are not.
    const bool setting = !text.empty() && text == product::upper_ascii(text);
    if (text == "BUY_MAX_QUANTITY" || text == "BUY_MAX_VALUE")
        vk::raise(
            PyExc_AttributeError,
            "{}.{} is not a setting: the order limits are settings of the order gate (velkor.ordergate.{})",
            module.attr("__name__"), name, name);
    if (setting && !vk::optional_attr(module, name))
        vk::raise(PyExc_AttributeError,
                  "{} has no setting {} (its settings: BUY_QUOTE_WAIT, BUY_ANSWER_WAIT; the order limits are "
                  "settings of velkor.ordergate)",
                  module.attr("__name__"), name);
    vk::cached<"types.ModuleType.__setattr__">()(module, name, value);
}

}  // namespace
}  // namespace velkor::buy

VK_MODULE(buy, m) {
    // Seconds to wait for the quote's side an order reads before refusing one priced from the market.
    m.attr("BUY_QUOTE_WAIT") = nb::float_(5.0);
    // Seconds to wait for the broker's answer to an order before answering without it.
    m.attr("BUY_ANSWER_WAIT") = nb::float_(5.0);
    m.def("read_order", &velkor::buy::read_order, "words"_a,
          nb::sig("def read_order(words: list[str]) -> dict[str, object]"),
          "An order's words read by this command's rule: {symbol, quantity (signed), money, algo,\n"
          "price (None when none)}; ValueError with the refusal for words that are no order. The\n"
          "host's order language reads its orders through it.");
    cmd::Command(m, "IOpBuy", {"buy"})
        .doc(velkor::buy::kHelp)
        .gateway()
        .arg("*words", {})
        .run(&velkor::buy::run);
    // Last: the settings above are the module's own.
    {
        nb::dict body;
        body["__module__"] = m.attr("__name__");
        body["__doc__"] = "The buy command's module: its settings are checked as they are set.";
        const nb::object settings =
            vk::builtin("type")("Settings", nb::make_tuple(vk::cached<"types.ModuleType">()), body);
        settings.attr("__setattr__") = nb::cpp_function(&velkor::buy::set_setting, nb::is_method(),
                                                        nb::scope(settings), nb::name("__setattr__"));
        m.attr("__class__") = settings;
    }
}
