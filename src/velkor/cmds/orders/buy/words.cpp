// The words of a `buy` line: the symbol or spread, the quantity or dollar amount, the algorithm
// and the price. A number is read as a trader types it (vk::parse_decimal): a word that is
// almost a number ("1,5", "236,2", "1,,0") is refused, never read as another number.
#include <cmath>
#include <string_view>

#include "velkor/cmds/orders/buy/buy.hpp"

namespace velkor::buy {
namespace {

// A refusal of the line as typed: nothing was sent, and the usage says what would be.
std::string refused(const std::string& why) {
    return why + "; no order sent. " + kUsage;
}

bool starts_like_a_number(std::string_view word) {
    if (word.empty()) return false;
    const char c = word[0];
    return vk::is_digit(c) || c == '.' || c == '+' || c == '-';
}

// Takes `mark` off the front of `word`; whether it was there.
bool strip(std::string& word, char mark) {
    if (word.empty() || word[0] != mark) return false;
    word.erase(0, 1);
    return true;
}

// The quantity word: a signed whole number, or a dollar amount "$N" ("-$N" sells) whose
// thousands may be grouped by commas.
std::optional<std::string> read_quantity(nb::handle typed, Request& request) {
    std::string word = vk::str(typed);
    const bool negative = word.size() > 1 && word[0] == '-' && word[1] == '$';
    if (negative) word.erase(0, 1);
    request.money = strip(word, '$');
    const std::optional<double> amount = vk::parse_decimal(word, {.commas = request.money});
    if (!amount || *amount == 0 || (request.money && *amount < 0))
        return refused(vk::format("Not a quantity or dollar amount: {}", typed));
    request.amount = negative ? -*amount : *amount;
    if (!request.money && request.amount != std::trunc(request.amount))
        return refused(vk::format("Quantity must be a whole number: {}", typed));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(nb::handle words, Request& request) {
    const size_t count = nb::len(words);
    if (count < 2) return std::string(kUsage);
    request.symbol = nb::borrow(words[0]);
    request.quantity = nb::borrow(words[1]);
    if (auto error = read_quantity(words[1], request)) return error;

    bool algoGiven = false;
    for (size_t i = 2; i < count; ++i) {
        std::string word = vk::str(words[i]);
        const std::string up = product::upper_ascii(word);
        if (up == "@") continue;
        const bool at = strip(word, '@');
        const bool dollars = strip(word, '$');
        if (const std::optional<double> price = vk::parse_decimal(word, {.commas = dollars})) {
            if (request.price) return refused(vk::format("Unexpected word '{}'", words[i]));
            request.price = price;
            continue;
        }
        if (at || dollars || starts_like_a_number(word))
            return refused(vk::format("Not a price: {}", words[i]));
        if (const std::optional<double> special = vk::parse_decimal(word, {.special = true}))
            return refused(vk::format("Not a price: {} (a limit is a finite number)", words[i]));
        if (algoGiven || request.price) return refused(vk::format("Unexpected word '{}'", words[i]));
        if (up == "LMT" || up == "LIM")
            request.algo = "LMT";
        else if (up == "MKT" || up == "PRTMKT" || up == "MIDPRICE" || up == "AF")
            request.algo = up;
        else
            return refused(
                vk::format("Unknown price algorithm '{}': use LMT, MKT, PRTMKT, MIDPRICE or AF", words[i]));
        algoGiven = true;
    }
    if ((request.algo == "MKT" || request.algo == "PRTMKT") && request.price)
        return refused(vk::format("A {} order takes no price", vk::pystr(request.algo)));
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
            const std::optional<long> ratio = vk::parse_whole(std::string_view(rest).substr(0, star));
            if (!ratio || *ratio < 1 || *ratio > 1000) return refused("Not a leg ratio in: " + word);
            leg.ratio = *ratio;
            rest.erase(0, star + 1);
        }
        if (rest.empty()) return refused("A leg without a name in: " + word);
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
    if (legs.size() < 2) return refused("A spread needs at least two legs");
    return std::nullopt;
}

}  // namespace velkor::buy
