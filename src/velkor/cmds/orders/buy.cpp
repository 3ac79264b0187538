// The `buy` command: one order for a symbol or a spread, sent through `ib.placeOrder`.
//
//   buy <symbol | "leg leg ..."> <quantity | $amount> [ALGO] [[@] price]
//
// A negative quantity (or "-$amount") sells. A spread is one quoted word of legs, each
// "[+|-][ratio*]name" ("-" sells the leg). Algorithms: LMT (alias LIM; the given price, else the
// quote's midpoint), MKT, MKT PRT (word PRTMKT), MIDPRICE (the given price as its cap) and AF
// (a limit at the far side of the quote, so it trades at once). Every limit price is rounded to a
// valid tick by the instrument database, and a price taken from the market needs a two-sided
// quote: the wait for one is bounded (BUY_QUOTE_WAIT seconds) and ends with an error, never an
// order. The answer confirms what was sent.
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp =
    "Send one order for a symbol or a spread, priced from the live quote or at a given limit.\n"
    "\n"
    "    Usage:\n"
    "        buy <symbol|\"leg leg ...\"> <quantity|$amount> [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]\n"
    "\n"
    "    Arguments:\n"
    "        * symbol: a symbol, quote key, option name or row reference (:N); a spread is one quoted\n"
    "          word of legs, each [+|-][ratio*]name, \"-\" selling that leg.\n"
    "        * quantity: signed (negative sells), or a dollar amount $N (-$N sells).\n"
    "        * algorithm: LMT (or LIM) at the price or the quote's midpoint; MKT; PRTMKT (protected\n"
    "          market); MIDPRICE (the price, if given, as its cap); AF (limit at the far side).\n"
    "        * price: the limit price, rounded to a valid tick.\n"
    "\n"
    "    Examples:\n"
    "        buy AAPL 10 LMT 150.25\n"
    "        buy AAPL -10 MKT\n"
    "        buy SPY $5000 AF\n"
    "        buy \"SPY260116C00590000 -SPY260116C00600000\" 2 LMT 1.50\n"
    "    ";

constexpr const char* kUsage =
    "Usage: buy <symbol|\"leg leg ...\"> <quantity|$amount> [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]";

// What the user asked for, before any market lookup.
struct Request {
    nb::object symbol;  // the symbol word as typed
    bool money = false;
    double amount = 0;  // signed quantity, or signed dollars when `money`
    std::string algo = "LMT";
    std::optional<double> price;
};

struct Leg {
    nb::object text;  // the leg's name
    std::string action;
    long ratio = 1;
};

struct Quote {
    double bid = NAN, ask = NAN;
    bool twoSided() const { return std::isfinite(bid) && std::isfinite(ask); }
};

std::optional<double> number(std::string text) {
    std::string clean;
    for (char c : text)
        if (c != ',') clean += c;
    try {
        const double value = nb::cast<double>(vk::builtin("float")(vk::pystr(clean)));
        if (std::isfinite(value)) return value;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return std::nullopt;
}

// Fills `request` from the words; answers an error text for a line that cannot be an order.
std::optional<std::string> parse(nb::handle words, Request& request) {
    const size_t count = nb::len(words);
    if (count < 2) return std::string(kUsage);
    request.symbol = nb::borrow(words[0]);
    std::string quantity = vk::str(words[1]);
    bool negative = false;
    if (!quantity.empty() && quantity[0] == '-' && quantity.size() > 1 && quantity[1] == '$') {
        negative = true;
        quantity.erase(0, 1);
    }
    if (!quantity.empty() && quantity[0] == '$') {
        request.money = true;
        quantity.erase(0, 1);
    }
    const std::optional<double> amount = number(quantity);
    if (!amount || *amount == 0 || (request.money && *amount < 0))
        return vk::format("Not a quantity or dollar amount: {}", words[1]);
    request.amount = negative ? -*amount : *amount;
    if (!request.money && request.amount != std::trunc(request.amount))
        return vk::format("Quantity must be a whole number: {}", words[1]);

    bool algoGiven = false;
    for (size_t i = 2; i < count; ++i) {
        std::string word = vk::str(words[i]);
        const std::string up = cmd::upper_ascii(word);
        if (up == "@") continue;
        if (!word.empty() && word[0] == '@') word.erase(0, 1);
        if (!word.empty() && word[0] == '$') word.erase(0, 1);
        if (const std::optional<double> price = number(word); price && !request.price) {
            request.price = price;
            continue;
        }
        if (algoGiven || request.price) return vk::format("Unexpected word '{}'. {}", words[i], kUsage);
        if (up == "LMT" || up == "LIM")
            request.algo = "LMT";
        else if (up == "MKT" || up == "PRTMKT" || up == "MIDPRICE" || up == "AF")
            request.algo = up;
        else
            return vk::format("Unknown price algorithm '{}': use LMT, MKT, PRTMKT, MIDPRICE or AF", words[i]);
        algoGiven = true;
    }
    if ((request.algo == "MKT" || request.algo == "PRTMKT") && request.price)
        return vk::format("A {} order takes no price", vk::pystr(request.algo));
    return std::nullopt;
}

std::optional<std::string> parse_legs(const std::string& text, std::vector<Leg>& legs) {
    std::string word;
    auto flush = [&]() -> std::optional<std::string> {
        if (word.empty()) return std::nullopt;
        Leg leg{.action = "BUY"};
        std::string rest = word;
        if (rest[0] == '-' || rest[0] == '+') {
            leg.action = rest[0] == '-' ? "SELL" : "BUY";
            rest.erase(0, 1);
        }
        if (const size_t star = rest.find('*'); star != std::string::npos) {
            const std::optional<double> ratio = number(rest.substr(0, star));
            if (!ratio || *ratio < 1 || *ratio != std::trunc(*ratio) || *ratio > 1000)
                return "Not a leg ratio in: " + word;
            leg.ratio = static_cast<long>(*ratio);
            rest.erase(0, star + 1);
        }
        if (rest.empty()) return "A leg without a name in: " + word;
        leg.text = vk::pystr(rest);
        legs.push_back(leg);
        word.clear();
        return std::nullopt;
    };
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (auto error = flush()) return error;
        } else {
            word += c;
        }
    }
    if (auto error = flush()) return error;
    if (legs.size() < 2) return std::string("A spread needs at least two legs");
    return std::nullopt;
}

// The live quote of one contract (bid or ask at 0 or below counts as not there).
Quote quote_of(nb::handle entry) {
    Quote q{cmd::float_or_nan(entry.attr("bid")), cmd::float_or_nan(entry.attr("ask"))};
    if (!(q.bid > 0)) q.bid = NAN;
    if (!(q.ask > 0)) q.ask = NAN;
    return q;
}

// The spread's quote from its legs': what buying it pays at the asks and receives at the bids.
Quote spread_quote(const std::vector<nb::object>& entries, const std::vector<Leg>& legs) {
    Quote total{0, 0};
    for (size_t i = 0; i < legs.size(); ++i) {
        const Quote q = quote_of(entries[i]);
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

// What the order is for: one contract, or a spread (a Bag of qualified legs).
struct Target {
    nb::object contract, key;
    std::vector<Leg> legs;
    std::vector<nb::object> legContracts;
    bool spread = false;
};

// Each step answers None to go on, or the error answer the run ends with.

// The contract, or a spread of qualified legs sharing one underlying.
vk::Coro find_target(nb::object state, const Request& request, Target& target) {
    const std::string symbolText = vk::str(request.symbol);
    target.spread = symbolText.find(' ') != std::string::npos;
    if (!target.spread) {
        nb::object found = co_await state.attr("positionalQuoteRepopulate")(request.symbol);
        if (found[1].is_none()) co_return vk::error_answer("Unknown symbol: {}", request.symbol);
        target.contract = found[1];
        target.key = found[0];
        target.legContracts.push_back(target.contract);
        co_return nb::none();
    }
    if (auto error = parse_legs(symbolText, target.legs)) co_return vk::error_answer(*error);
    nb::list comboLegs;
    nb::handle ComboLeg = vk::import("ib_async").attr("ComboLeg");
    for (const Leg& leg : target.legs) {
        nb::object found = co_await state.attr("positionalQuoteRepopulate")(leg.text);
        if (found[1].is_none()) co_return vk::error_answer("Unknown symbol: {}", leg.text);
        target.legContracts.push_back(found[1]);
        comboLegs.append(ComboLeg("conId"_a = found[1].attr("conId"), "ratio"_a = leg.ratio,
                                  "action"_a = leg.action, "exchange"_a = "SMART"));
    }
    nb::object first = target.legContracts.front();
    for (const nb::object& c : target.legContracts)
        if (!c.attr("symbol").equal(first.attr("symbol")))
            co_return vk::error_answer("Spread legs must share one underlying: {}", request.symbol);
    target.contract = vk::import("ib_async")
                          .attr("Bag")("symbol"_a = first.attr("symbol"), "exchange"_a = "SMART",
                                       "currency"_a = first.attr("currency"), "comboLegs"_a = comboLegs);
    target.key = request.symbol;
    co_return nb::none();
}

// A two-sided quote of the target, waited for at most BUY_QUOTE_WAIT seconds.
vk::Coro await_quote(nb::object state, Target& target, Quote& quote) {
    std::vector<nb::object> entries;
    for (const nb::object& c : target.legContracts) entries.push_back(state.attr("addQuoteFromContract")(c));
    if (!target.spread) target.legs.push_back(Leg{.action = "BUY"});
    const double wait = cmd::to_double(vk::module_global("BUY_QUOTE_WAIT"));
    const double pause = 0.05;
    nb::handle sleep = vk::import("asyncio").attr("sleep");
    for (double waited = 0;; waited += pause) {
        quote = spread_quote(entries, target.legs);
        if (quote.twoSided() || waited >= wait) break;
        co_await sleep(pause);
    }
    if (!quote.twoSided())
        co_return vk::error_answer("[{}] No two-sided quote (bid {} ask {}); no order sent", target.key,
                                   nb::float_(quote.bid), nb::float_(quote.ask));
    co_return nb::none();
}

// The limit price on the instrument's ticks (None for an order without one).
vk::Coro limit_price(nb::object state, const Request& request, const Target& target, const Quote& quote,
                     nb::object& rounded) {
    const bool buying = request.amount > 0;
    std::optional<double> limit = request.price;
    if (request.algo == "LMT" && !limit) limit = (quote.bid + quote.ask) / 2;
    if (request.algo == "AF" && !limit) limit = buying ? quote.ask : quote.bid;
    if (!target.spread && limit && *limit <= 0)
        co_return vk::error_answer("Not a valid price: {}", nb::float_(*limit));
    rounded = nb::none();
    if (!limit) co_return nb::none();
    nb::handle ROUND = vk::import("halvix.numeric").attr("ROUND");
    // A price the market sets rounds towards trading; a typed price to the nearest tick.
    nb::object direction = ROUND.attr("NEAR");
    if (!request.price && request.algo == "AF") direction = ROUND.attr(buying ? "UP" : "DOWN");
    rounded = co_await state.attr("idb").attr("round")(target.contract, nb::float_(*limit), direction);
    if (rounded.is_none())
        co_return vk::error_answer("[{}] No tick rules for this instrument; no order sent", target.key);
    rounded = vk::builtin("float")(rounded);
    co_return nb::none();
}

// The quantity to send: the typed one, or as many as the typed dollars buy at the price.
std::variant<double, nb::dict> order_quantity(const Request& request, const Target& target,
                                              const Quote& quote, nb::handle rounded) {
    const double quantity = std::fabs(request.amount);
    if (!request.money) return quantity;
    const bool buying = request.amount > 0;
    const double price = rounded.is_none() ? (buying ? quote.ask : quote.bid) : nb::cast<double>(rounded);
    const double each = std::fabs(price) * cmd::multiplier_of(target.legContracts.front(),
                                                              {.when_empty = 1.0, .when_unreadable = 1.0});
    if (!(each > 0))
        return vk::error_answer("[{}] Cannot size ${} at a price of {}", target.key, nb::float_(quantity),
                                nb::float_(price));
    const double count = std::floor(quantity / each);
    if (count < 1)
        return vk::error_answer("[{}] ${} does not cover one at {}; no order sent", target.key,
                                nb::float_(quantity), nb::float_(price));
    return count;
}

// Sends the order and answers what was sent.
nb::dict send_order(nb::handle self, const Request& request, const Target& target, double quantity,
                    nb::handle rounded) {
    const std::string action = request.amount > 0 ? "BUY" : "SELL";
    std::string orderType = request.algo;
    if (orderType == "AF") orderType = "LMT";
    if (orderType == "PRTMKT") orderType = "MKT PRT";
    nb::object order = vk::import("ib_async")
                           .attr("Order")("action"_a = action, "totalQuantity"_a = quantity,
                                          "orderType"_a = vk::pystr(orderType));
    if (!rounded.is_none()) order.attr("lmtPrice") = rounded;
    nb::object trade = self.attr("ib").attr("placeOrder")(target.contract, order);
    nb::object orderId = trade.attr("order").attr("orderId");
    vk::log::info("[{}] Sent order {}: {} {} {}{}", target.key, orderId, vk::pystr(action),
                  nb::float_(quantity), vk::pystr(orderType),
                  rounded.is_none() ? nb::str("") : nb::str(" @ {}").format(rounded));
    return vk::answer({{"orderId", orderId},
                       {"symbol", target.key},
                       {"action", vk::pystr(action)},
                       {"quantity", nb::float_(quantity)},
                       {"orderType", vk::pystr(orderType)},
                       {"limit", nb::borrow(rounded)},
                       {"algo", vk::pystr(request.algo)}});
}

vk::Coro run(nb::object self) {
    Request request;
    if (auto error = parse(self.attr("words"), request)) co_return vk::error_answer(*error);
    const nb::object state = self.attr("state");
    Target target;
    if (nb::object refused = co_await find_target(state, request, target); !refused.is_none())
        co_return refused;

    // A price from the market needs a two-sided quote; the wait for it is bounded.
    const bool needsQuote = (request.algo == "LMT" && !request.price) || request.algo == "AF" ||
                            (request.money && !request.price);
    Quote quote;
    if (needsQuote) {
        if (nb::object refused = co_await await_quote(state, target, quote); !refused.is_none())
            co_return refused;
    }
    nb::object rounded;
    if (nb::object refused = co_await limit_price(state, request, target, quote, rounded); !refused.is_none())
        co_return refused;
    const auto quantity = order_quantity(request, target, quote, rounded);
    if (const nb::dict* refused = std::get_if<nb::dict>(&quantity)) co_return *refused;
    co_return send_order(self, request, target, std::get<double>(quantity), rounded);
}

}  // namespace

VK_MODULE(buy, m) {
    // Seconds to wait for a two-sided quote before refusing an order priced from the market.
    m.attr("BUY_QUOTE_WAIT") = nb::float_(5.0);
    vk::Command(m, "IOpBuy", {"buy"}).doc(kHelp).gateway().arg("*words", {}).run(&run);
}
