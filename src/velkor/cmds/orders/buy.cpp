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

vk::Coro run(nb::object self) {
    Request request;
    if (auto error = parse(self.attr("words"), request)) co_return vk::error_answer(*error);
    nb::object state = self.attr("state");
    const std::string symbolText = vk::str(request.symbol);

    // The contract, or a spread of qualified legs.
    std::vector<Leg> legs;
    std::vector<nb::object> legContracts;
    nb::object contract, key;
    const bool spread = symbolText.find(' ') != std::string::npos;
    if (spread) {
        if (auto error = parse_legs(symbolText, legs)) co_return vk::error_answer(*error);
        nb::list comboLegs;
        nb::handle ComboLeg = vk::import("ib_async").attr("ComboLeg");
        for (const Leg& leg : legs) {
            nb::object found = co_await state.attr("positionalQuoteRepopulate")(leg.text);
            if (found[1].is_none()) co_return vk::error_answer("Unknown symbol: {}", leg.text);
            legContracts.push_back(found[1]);
            comboLegs.append(ComboLeg("conId"_a = found[1].attr("conId"), "ratio"_a = leg.ratio,
                                      "action"_a = leg.action, "exchange"_a = "SMART"));
        }
        nb::object first = legContracts.front();
        for (const nb::object& c : legContracts)
            if (!c.attr("symbol").equal(first.attr("symbol")))
                co_return vk::error_answer("Spread legs must share one underlying: {}", request.symbol);
        contract = vk::import("ib_async")
                       .attr("Bag")("symbol"_a = first.attr("symbol"), "exchange"_a = "SMART",
                                    "currency"_a = first.attr("currency"), "comboLegs"_a = comboLegs);
        key = request.symbol;
    } else {
        nb::object found = co_await state.attr("positionalQuoteRepopulate")(request.symbol);
        if (found[1].is_none()) co_return vk::error_answer("Unknown symbol: {}", request.symbol);
        contract = found[1];
        key = found[0];
        legContracts.push_back(contract);
    }

    // A price from the market needs a two-sided quote; the wait for it is bounded.
    const bool needsQuote = (request.algo == "LMT" && !request.price) || request.algo == "AF" ||
                            (request.money && !request.price);
    Quote quote;
    if (needsQuote) {
        std::vector<nb::object> entries;
        for (const nb::object& c : legContracts) entries.push_back(state.attr("addQuoteFromContract")(c));
        if (!spread) legs.push_back(Leg{.action = "BUY"});
        const double wait = nb::cast<double>(vk::builtin("float")(vk::module_global("BUY_QUOTE_WAIT")));
        const double pause = 0.05;
        nb::handle sleep = vk::import("asyncio").attr("sleep");
        for (double waited = 0;; waited += pause) {
            quote = spread_quote(entries, legs);
            if (quote.twoSided() || waited >= wait) break;
            co_await sleep(pause);
        }
        if (!quote.twoSided())
            co_return vk::error_answer("[{}] No two-sided quote (bid {} ask {}); no order sent", key,
                                       nb::float_(quote.bid), nb::float_(quote.ask));
    }

    const bool buying = request.amount > 0;
    const std::string action = buying ? "BUY" : "SELL";
    std::optional<double> limit = request.price;
    if (request.algo == "LMT" && !limit) limit = (quote.bid + quote.ask) / 2;
    if (request.algo == "AF" && !limit) limit = buying ? quote.ask : quote.bid;
    if (!spread && limit && *limit <= 0)
        co_return vk::error_answer("Not a valid price: {}", nb::float_(*limit));

    nb::object rounded = nb::none();
    if (limit) {
        nb::handle ROUND = vk::import("halvix.numeric").attr("ROUND");
        // A price the market sets rounds towards trading; a typed price to the nearest tick.
        nb::object direction = ROUND.attr("NEAR");
        if (!request.price && request.algo == "AF") direction = ROUND.attr(buying ? "UP" : "DOWN");
        rounded = co_await state.attr("idb").attr("round")(contract, nb::float_(*limit), direction);
        if (rounded.is_none())
            co_return vk::error_answer("[{}] No tick rules for this instrument; no order sent", key);
        rounded = vk::builtin("float")(rounded);
    }

    double quantity = std::fabs(request.amount);
    if (request.money) {
        const double price = rounded.is_none() ? (buying ? quote.ask : quote.bid) : nb::cast<double>(rounded);
        const double each =
            std::fabs(price) *
            cmd::multiplier_of(legContracts.front(), {.when_empty = 1.0, .when_unreadable = 1.0});
        if (!(each > 0))
            co_return vk::error_answer("[{}] Cannot size ${} at a price of {}", key, nb::float_(quantity),
                                       nb::float_(price));
        quantity = std::floor(quantity / each);
        if (quantity < 1)
            co_return vk::error_answer("[{}] ${} does not cover one at {}; no order sent", key,
                                       nb::float_(std::fabs(request.amount)), nb::float_(price));
    }

    std::string orderType = request.algo;
    if (orderType == "AF") orderType = "LMT";
    if (orderType == "PRTMKT") orderType = "MKT PRT";
    nb::object order = vk::import("ib_async")
                           .attr("Order")("action"_a = action, "totalQuantity"_a = quantity,
                                          "orderType"_a = vk::pystr(orderType));
    if (!rounded.is_none()) order.attr("lmtPrice") = rounded;
    nb::object trade = self.attr("ib").attr("placeOrder")(contract, order);
    nb::object orderId = trade.attr("order").attr("orderId");
    vk::log::info("[{}] Sent order {}: {} {} {}{}", key, orderId, vk::pystr(action), nb::float_(quantity),
                  vk::pystr(orderType), rounded.is_none() ? nb::str("") : nb::str(" @ {}").format(rounded));
    co_return vk::answer({{"orderId", orderId},
                          {"symbol", key},
                          {"action", vk::pystr(action)},
                          {"quantity", nb::float_(quantity)},
                          {"orderType", vk::pystr(orderType)},
                          {"limit", rounded},
                          {"algo", vk::pystr(request.algo)}});
}

}  // namespace

VK_MODULE(buy, m) {
    // Seconds to wait for a two-sided quote before refusing an order priced from the market.
    m.attr("BUY_QUOTE_WAIT") = nb::float_(5.0);
    vk::Command(m, "IOpBuy", {"buy"}).doc(kHelp).gateway().arg("*words", {}).run(&run);
}
