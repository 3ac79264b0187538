// The `straddle` command: adds one spread quote (straddles, strangles or verticals) around the
// money of an underlying on its nearest suitable expiration. It places no order.
//
// The run has three stages: the underlying (resolved, quoted, its strike lists fetched through
// `chain`), the at-the-money price and the expiration (the first listed on or after the start
// date: today in US/Eastern, tomorrow from 16:00, moved by the session setting "dte"), and the
// legs, which `add` takes as one double-quoted spread.
//
// Refused words (a letter word where a width belongs, a width that is no number, a vertical
// without a side) raise ValueError before anything is added. A run that ends with a vertical's
// two legs after the mode word STRADDLE, and a start date after every listed expiration, answer
// with an error map. Nothing added before a failure is removed.
//
// The host's contract objects are shared (the id cache), so the qualified underlying is copied
// before its local symbol is cleared. A quote wait adds the underlying under its quote key: the
// option root of an index (SPXW, NDXP, VIXW) names no quote. A continuous future counts as the
// future it stands for. A NaN price field counts as not arrived.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp =
    R"(Generate straddle/strangle quotes for a symbol. ONLY adds quotes, does NOT place orders.

    Usage:
        straddle <symbol> <widths...>
        straddle <symbol> vertical [call|put] <strike1> <strike2>
        straddle <symbol> v [c|p] <offset1> <offset2>

    Arguments:
        * symbol: Symbol to quote (stock, future, or option chain)
        * widths: Strike widths from ATM. 0 = ATM straddle. Negative = short (sell) side.
        * vertical: Use vertical spread mode
        * call/put: Call or put side for vertical
        * v c / v p: Shorthand for vertical call/put

    Returns:
        Quote data added to live quotes display. No return value.

    Examples:
        # ATM straddle
        straddle AAPL 0

        # Iron condor (0 at ATM, -10 short both sides)
        straddle AAPL 0 -10

        # Vertical call spread
        straddle AAPL vertical call 0 10

        # Shorthand vertical put spread
        straddle AAPL v p -5 -10)";

constexpr const char* kSymbolDesc =
    "Underlying for contracts to use for ATM quote and leg choices (we auto-convert SPX->SPXW and NDX->NDXP)";
constexpr const char* kWidthsDesc =
    R"(How many points apart to place your legs (can be 0 to just to strangle P/C ATM). Multiple widths can be defined. Positive widths are long and negative widths are short (all widths are priced in points away from ATM).)";

// Passes of the quote wait: each looks the quote up and, when missing, adds it once.
constexpr int kQuotePasses = 100;

// ---------------------------------------------------------------------------- arguments

// A symbol word: no blank and not wholly numeric (":3" and "AAPL-XYZ" pass, "15" does not).
bool symbol_word(nb::handle word) {
    return !vk::contains(word, nb::str(" ")) && !vk::truthy(word.attr("isnumeric")());
}

// ---------------------------------------------------------------------------- contracts

bool is_a(nb::handle contract, const char* type) {
    return nb::isinstance(contract, vk::import("ib_async").attr(type));
}

// A future, or the continuous future that stands for one.
bool is_future(nb::handle contract) {
    return is_a(contract, "Future") || is_a(contract, "ContFuture");
}

std::string option_root(nb::handle contract) {
    const std::string symbol = vk::str(contract.attr("symbol"));
    if (std::string filed = product::option_class(symbol); filed != symbol) return filed;
    if (symbol == "NDX") return "NDXP";
    if (symbol == "VIX") return "VIXW";
    if (is_future(contract)) return "/" + symbol;
    return symbol;
}

// ---------------------------------------------------------------------------- prices

// A quote field as a price: None and NaN (not arrived) are missing.
std::optional<double> price_field(nb::handle quote, const char* name) {
    const nb::object value = quote.attr(name);
    if (value.is_none()) return std::nullopt;
    const double number = nb::cast<double>(vk::builtin("float")(value));
    if (std::isnan(number)) return std::nullopt;
    return number;
}

// A session setting as a whole number, as int() reads it ("5" and 5.9 give 5). A value that is
// no number was typed with `set` long before: the error names the setting and what it needs.
long whole_setting(std::string_view name, nb::handle value) {
    try {
        return nb::cast<long>(vk::builtin("int")(value));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    vk::raise(PyExc_ValueError,
              "the session setting {} is {}: it needs a whole number (for example: set {} 1)", name,
              nb::repr(value), name);
}

// ---------------------------------------------------------------------------- price and expiration

// The price the legs are placed around: the record's override, else the quote's mid, else its
// last (said, except for an index); nothing when the quote has no price at all.
std::optional<double> quoted_price(nb::handle self, nb::handle quote, nb::handle contract) {
    const double overrideATM = nb::cast<double>(vk::builtin("float")(self.attr("overrideATM")));
    if (overrideATM != 0) return overrideATM;
    const std::optional<double> bid = price_field(quote, "bid"), ask = price_field(quote, "ask");
    if (bid && ask) return (*bid + *ask) / 2;
    const std::optional<double> last = price_field(quote, "last");
    if (!last) {
        vk::log::error("No prices are populated, so we can't find a market price!");
        return std::nullopt;
    }
    if (!is_a(contract, "Index")) {
        vk::log::warning("[{}] Quotes aren't populated, so using LAST price", contract.attr("symbol"));
    }
    return last;
}

// The quoted price, a future's above 1000 moved to the nearest multiple of the session's
// "roundto".
std::optional<double> at_the_money_price(nb::handle self, nb::handle quote, nb::handle contract) {
    std::optional<double> price = quoted_price(self, quote, contract);
    if (!price) return price;
    const nb::object roundto = self.attr("state").attr("localvars").attr("get")("roundto");
    if (vk::truthy(roundto) && is_future(contract) && *price > 1000) {
        const nb::object rounded = vk::attr_path<"halvix.numeric.roundnear">()(
            nb::int_(whole_setting("roundto", roundto)), nb::float_(*price));
        price = nb::cast<double>(vk::builtin("float")(rounded));
    }
    vk::log::info("[{}] Using ATM price: {:,.2f}", self.attr("symbol"), nb::float_(*price));
    return price;
}

struct Expiration {
    nb::object useExp;  // YYYYMMDD, a key of the strike lists
    std::string error;  // why none could be chosen
};

// The first listed expiration on or after the start date: today (US/Eastern, the host's
// clock), tomorrow from 16:00, moved by the session's "dte" days.
Expiration choose_expiration(nb::handle state, nb::handle symbol, nb::handle strikes) {
    const nb::list sstrikes = nb::borrow<nb::list>(vk::builtin("sorted")(strikes));
    vk::log::info("Expiration dates ({}): {}", nb::len(strikes), nb::str(", ").attr("join")(sstrikes));
    nb::object now = product::now_eastern(state);
    const long hour = nb::cast<long>(now.attr("hour")), minute = nb::cast<long>(now.attr("minute"));
    if (hour * 60 + minute >= 16 * 60) now = now.attr("add")("days"_a = 1, "disambiguation"_a = "compatible");
    const long dte = whole_setting("dte", state.attr("localvars").attr("get")("dte", 0));
    now = now.attr("add")("days"_a = dte, "disambiguation"_a = "compatible");
    const nb::object expTry = now.attr("date")();
    const nb::object expirationFmt =
        nb::str("{}{:02d}{:02d}").format(expTry.attr("year"), expTry.attr("month"), expTry.attr("day"));
    const size_t useExpIdx = nb::cast<size_t>(vk::attr_path<"bisect.bisect_left">()(sstrikes, expirationFmt));
    if (useExpIdx >= nb::len(sstrikes)) {
        vk::log::error("[{}] No expiration on or after {} ({} DTE)", symbol, expTry, dte);
        return {nb::none(), vk::format("No {} expiration on or after {} ({} DTE): the last listed is {}",
                                       symbol, expTry, dte, sstrikes[nb::len(sstrikes) - 1])};
    }
    const nb::object useExp = sstrikes[useExpIdx];
    vk::log::info("Using start date {} to discover nearest expiration ({} DTE): {}", expTry, dte, useExp);
    return {useExp, ""};
}

// ---------------------------------------------------------------------------- legs

enum class Mode { Straddle, Vertical };

struct Leg {
    std::string action;  // "BUY" or "SELL"
    char right;          // 'C' or 'P'
    nb::object strike;   // as the chain lists it
    double value;
};

bool letters_only(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

double read_width(const std::string& word) {
    if (letters_only(word))
        vk::raise(PyExc_ValueError, "straddle: {} is no width and no mode word", vk::pystr(word));
    // A width may carry an exponent ("2.5e1") but no grouping of thousands.
    const std::optional<double> number = vk::parse_decimal(word, vk::kFiniteReal);
    if (!number) vk::raise(PyExc_ValueError, "straddle: the width {} is not a number", vk::pystr(word));
    return *number;
}

bool is_mode_word(const std::string& word) {
    return word == "STRADDLE" || word == "STRANGLE" || word == "VERTICAL" || word == "VERT" || word == "S" ||
           word == "V";
}

bool is_vertical(const std::string& mode) {
    return mode == "VERTICAL" || mode == "VERT" || mode == "V";
}

bool is_side_word(const std::string& word) {
    return word == "PUT" || word == "CALL" || word == "P" || word == "C" || word == "PS" || word == "CS";
}

// The legs the words ask for, around `price` on `chain`.
struct LegPlan {
    std::vector<Leg> legs;
    std::string strategy = "STRADDLE";
    // The strikes of the last straddle-mode width, when one was read.
    std::optional<double> put, call;
};

class LegBuilder {
  public:
    LegBuilder(nb::list chain, double price) : chain_(std::move(chain)), price_(price) {
        atm_ = value_at(nearest(price));
    }

    double atm() const { return atm_; }

    LegPlan build(const nb::list& words) {
        LegPlan plan;
        std::optional<std::string> side;
        bool currentlyLong = false;
        for (nb::handle item : words) {
            const std::string word = vk::str(item);
            if (is_mode_word(word)) {
                plan.strategy = word;
                side.reset();
            } else if (!is_vertical(plan.strategy)) {
                straddle_width(plan, read_width(word));
                side.reset();
                currentlyLong = false;
            } else if (!side || side->empty()) {
                if (!is_side_word(word)) {
                    vk::raise(PyExc_ValueError,
                              "straddle: a vertical takes a side first (P, C, PS or CS), not {}",
                              vk::pystr(word));
                }
                side = word;
            } else {
                vertical_width(plan, *side, read_width(word), currentlyLong);
                currentlyLong = !currentlyLong;
            }
        }
        return plan;
    }

  private:
    long nearest(double target) const {
        return nb::cast<long>(cmd::helpers::find_nearest(chain_, nb::float_(target)));
    }

    double value_at(long index) const { return nb::cast<double>(vk::builtin("float")(chain_[index])); }

    Leg leg(const char* action, char right, long index) const {
        return Leg{action, right, chain_[index], value_at(index)};
    }

    void straddle_width(LegPlan& plan, double number) {
        const bool buildLong = std::copysign(1.0, number) > 0;
        const double width = std::fabs(number);
        const long lower = nearest(price_ - width), higher = nearest(price_ + width);
        const double put = value_at(lower), call = value_at(higher);
        if (!(put <= atm_ && atm_ <= call)) {
            vk::raise(PyExc_ValueError,
                      "straddle: the width {} gives put {} and call {} around the strike {}",
                      nb::float_(number), nb::float_(put), nb::float_(call), nb::float_(atm_));
        }
        const char* action = buildLong ? "BUY" : "SELL";
        plan.legs.push_back(leg(action, 'P', lower));
        plan.legs.push_back(leg(action, 'C', higher));
        plan.put = put;
        plan.call = call;
    }

    void vertical_width(LegPlan& plan, const std::string& side, double width, bool currentlyLong) {
        const char right = side[0];
        plan.legs.push_back(leg(currentlyLong ? "SELL" : "BUY", right, nearest(price_ + width)));
        if (currentlyLong && (side == "PS" || side == "CS")) {
            const double factor = right == 'P' ? 2.0 : 1.5;
            plan.legs.push_back(leg("SELL", right, nearest(price_ + width * factor)));
        }
    }

    nb::list chain_;
    double price_;
    double atm_ = 0;
};

nb::list legs_list(const std::vector<Leg>& legs) {
    nb::list out;
    for (const Leg& leg : legs)
        out.append(nb::make_tuple(vk::pystr(leg.action), nb::str(&leg.right, 1), leg.strike));
    return out;
}

void log_spread_line(nb::handle symbol, nb::handle tradeSymbol, double put, double atm, double call) {
    vk::log::info(
        "[{} :: {}] USING SPREAD: [put {:.2f}] <-(${:,.2f} wide)-> [atm {:.2f}] <-(${:,.2f} wide)-> [call "
        "{:.2f}]",
        symbol, tradeSymbol, nb::float_(put), nb::float_(atm - put), nb::float_(atm), nb::float_(call - atm),
        nb::float_(call));
}

// The legs as `add` takes a spread: "BUY 1 <option> SELL 1 <option> ...".
nb::object spread_description(const std::vector<Leg>& legs, nb::handle root, nb::handle useExp,
                              const std::string& tradingClass) {
    const nb::object cls = vk::pystr(tradingClass);
    nb::list texts;
    for (const Leg& leg : legs) {
        const nb::object name =
            cmd::helpers::option_symbol(root, useExp, nb::str(&leg.right, 1), leg.strike, cls);
        texts.append(vk::pystr(leg.action + " 1 ") + nb::str(name));
    }
    return nb::str(" ").attr("join")(texts);
}

// ---------------------------------------------------------------------------- the run

// The symbol and trading class of a symbol word: "ES-EW3" -> ("ES", "EW3").
std::pair<std::string, std::string> split_class(const std::string& word) {
    const size_t dash = word.find('-');
    if (dash == std::string::npos) return {word, ""};
    if (word.find('-', dash + 1) != std::string::npos) {
        vk::raise(PyExc_ValueError, "straddle: {} holds more than one '-' (SYMBOL-TRADINGCLASS)",
                  vk::pystr(word));
    }
    return {word.substr(0, dash), word.substr(dash + 1)};
}

std::string index_prefix(const std::string& symbol) {
    for (const char* name : {"SPX", "NQ", "RTY", "VX", "VIX"}) {
        if (symbol == name) return "I:";
    }
    return "";
}

// A step of the run answers (true, its values...) to go on, or (false, answer) to end the run.
template <typename... Values>
nb::object carry_on(Values&&... values) {
    return nb::make_tuple(true, std::forward<Values>(values)...);
}

nb::object end_with(nb::handle answer) {
    return nb::make_tuple(false, answer);
}

bool ended(nb::handle step) {
    return !vk::truthy(step[0]);
}

// The widths, upper-cased into a new list; none typed is one straddle at the money.
nb::list upper_widths(nb::handle self) {
    nb::list widths;
    for (nb::handle word : self.attr("widths")) widths.append(product::upper(word));
    if (nb::len(widths) == 0) widths.append(nb::str("0"));
    self.attr("widths") = widths;
    return widths;
}

// The underlying: a quote row as it stands, or a symbol qualified by the host. Answers
// (contract, the contract as the quote table files it, trading class).
vk::Coro resolve_underlying(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object typed = self.attr("symbol");
    const std::string word = vk::str(typed);
    if (word.starts_with(":")) {
        const nb::object row = state.attr("quoteResolve")(self.attr("symbol"));
        const nb::tuple pair = nb::borrow<nb::tuple>(vk::builtin("tuple")(row));
        if (nb::len(pair) != 2) vk::raise(PyExc_ValueError, "straddle: quoteResolve answered {}", row);
        if (!vk::truthy(pair[0]))
            vk::raise(PyExc_ValueError, "straddle: no quote row {}", self.attr("symbol"));
        self.attr("symbol") = pair[0];
        co_return nb::make_tuple(pair[1], pair[1], "");
    }
    const auto [name, tradingClass] = split_class(word);
    const std::string prefix = index_prefix(name);
    const nb::object unqualified = cmd::helpers::contract_for_name(vk::pystr(prefix + name));
    vk::log::debug("[{}{}] Looking up: {}", vk::pystr(prefix), vk::pystr(name), unqualified);
    const nb::list found(co_await state.attr("qualify")(unqualified));
    if (nb::len(found) != 1) {
        vk::raise(PyExc_ValueError, "straddle: qualifying {} gave {} contracts, not one", vk::pystr(name),
                  nb::len(found));
    }
    const nb::object keyed = found[0];
    nb::object contract = keyed;
    if (!keyed.is_none()) {
        // The host's id cache holds this object: the cleared local symbol stays on a copy.
        contract = vk::attr_path<"copy.copy">()(keyed);
        contract.attr("localSymbol") = "";
    }
    self.attr("symbol") = vk::pystr(name);
    vk::log::debug("[{}] Found contract: {}", self.attr("symbol"), contract);
    if (!vk::truthy(vk::builtin("getattr")(contract, "conId", nb::none()))) {
        const nb::object error = vk::make_exception(
            PyExc_ValueError, vk::format("Why isn't contract qualified? contract={}", nb::repr(contract)));
        if (contract.is_none()) {  // the words say nothing of what was typed: the note does
            error.attr("add_note")(vk::format(
                "no instrument is named {} (a symbol, an OCC option, /ROOT for a future, a row :N)",
                nb::repr(typed)));
        }
        vk::raise_object(error);
    }
    co_return nb::make_tuple(contract, keyed, vk::pystr(tradingClass));
}

// The underlying's live quote, added while missing: carries on with (quote, quote key).
vk::Coro underlying_quote(nb::object self, nb::object contract, nb::object keyed) {
    const nb::object runoplive = self.attr("runoplive");
    std::optional<nb::object> quotesym;
    nb::object keyError;
    try {
        quotesym = cmd::helpers::lookup_key(keyed);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        keyError = nb::borrow(e.value());
        vk::log::exception(e, "failed here?");
    }
    if (!quotesym) {
        co_await runoplive("add", contract.attr("symbol"));
        vk::log::exception(keyError, "Failed to find symbol for adding quotes!");
        co_return end_with(nb::bool_(false));
    }
    const nb::object tradeSymbol = vk::pystr(option_root(contract));
    nb::object quote = nb::none();
    nb::object failure;
    try {
        const nb::object quotes = self.attr("state").attr("quoteState");
        for (int pass = 0; pass < kQuotePasses; ++pass) {
            quote = quotes.attr("get")(*quotesym);
            if (vk::truthy(quote)) break;
            vk::log::info("[{} :: {}] Quote doesn't exist yet, adding quote...", tradeSymbol, *quotesym);
            co_await runoplive("add", *quotesym);
            co_await vk::sleep(0);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) {
        vk::log::exception(failure, "Failed to find symbol for adding quotes!");
        co_return end_with(nb::bool_(false));
    }
    if (!vk::truthy(quote)) {
        vk::log::error("Quote didn't work? Can't do this without a quote.");
        co_return end_with(nb::bool_(false));
    }
    co_return carry_on(quote, *quotesym);
}

// The strike lists of the underlying (a future's under its root): carries on with them.
vk::Coro strike_lists(nb::object self, nb::object contract, nb::object quotesym) {
    if (is_future(contract)) quotesym = nb::str("/") + nb::str(contract.attr("symbol"));
    const nb::object chains = co_await self.attr("runoplive")("chain", quotesym);
    if (!vk::contains(chains, quotesym)) {
        vk::raise(PyExc_LookupError, "straddle: no strike lists for {} (the chain fetch failed)", quotesym);
    }
    const nb::object strikes = chains[quotesym];
    if (!vk::truthy(strikes)) {
        vk::log::error("[{} :: {}] No strikes found?", self.attr("symbol"), quotesym);
        co_return end_with(nb::none());
    }
    co_return carry_on(strikes, quotesym);
}

// The legs of the widths around the price, sorted as the report lists them; an error text
// for a STRADDLE word without its width.
std::variant<LegPlan, std::string> plan_legs(const nb::list& useChain, double price, nb::handle symbol,
                                             nb::handle tradeSymbol, const nb::list& widths) {
    LegBuilder builder(useChain, price);
    LegPlan plan = builder.build(widths);
    if (plan.strategy == "STRADDLE" && plan.legs.size() == 2) {
        if (!plan.put || !plan.call) {
            return vk::format(
                "straddle: STRADDLE takes a width after it ({} {}): the two legs before it are a vertical",
                symbol, nb::str(" ").attr("join")(widths));
        }
        log_spread_line(symbol, tradeSymbol, *plan.put, builder.atm(), *plan.call);
    }
    std::stable_sort(plan.legs.begin(), plan.legs.end(), [](const Leg& a, const Leg& b) {
        if (a.action != b.action) return a.action < b.action;
        if (a.right != b.right) return a.right < b.right;
        return a.value < b.value;
    });
    vk::log::info("Legs Report: {}", product::pformat(legs_list(plan.legs)));
    // Widths past the chain's ends meet at its last strike: a spread that buys and sells one
    // option is no position, and is refused rather than added.
    for (const Leg& bought : plan.legs) {
        for (const Leg& sold : plan.legs) {
            if (bought.action == "BUY" && sold.action == "SELL" && bought.right == sold.right &&
                bought.value == sold.value) {
                return vk::format("straddle: the widths {} buy and sell the same option (the {} {} strike)",
                                  nb::str(" ").attr("join")(widths), bought.value,
                                  bought.right == 'C' ? "call" : "put");
            }
        }
    }
    return plan;
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::list widths = upper_widths(self);
    const nb::object underlying = co_await resolve_underlying(self);
    const nb::object contract = underlying[0], keyed = underlying[1];
    const nb::object symbol = self.attr("symbol");
    if (!is_a(contract, "Stock") && !is_future(contract) && !is_a(contract, "Index")) {
        vk::log::error(
            "Spreads are only supported on stocks and futures and index options, but you tried to run a "
            "spread on: {}",
            contract);
        co_return nb::none();
    }

    const nb::object quoted = co_await underlying_quote(self, contract, keyed);
    if (ended(quoted)) co_return quoted[1];
    const nb::object quote = quoted[1], tradeSymbol = vk::pystr(option_root(contract));
    const nb::object listed = co_await strike_lists(self, contract, quoted[2]);
    if (ended(listed)) co_return listed[1];
    const nb::object strikes = listed[1], quotesym = listed[2];

    const std::optional<double> currentPrice = at_the_money_price(self, quote, contract);
    if (!currentPrice) co_return nb::none();
    const Expiration expiration = choose_expiration(state, symbol, strikes);
    if (!expiration.error.empty()) co_return product::error_answer(expiration.error);
    const nb::list useChain(strikes[expiration.useExp]);
    if (nb::len(useChain) == 0) {
        vk::log::error("[{} :: {}] No strikes found?", symbol, quotesym);
        co_return nb::none();
    }

    const auto planned = plan_legs(useChain, *currentPrice, symbol, tradeSymbol, widths);
    if (const std::string* error = std::get_if<std::string>(&planned))
        co_return product::error_answer(*error);
    const LegPlan& plan = std::get<LegPlan>(planned);
    if (plan.legs.empty()) {
        vk::log::error("No legs generated? What went wrong?");
        co_return nb::none();
    }
    const nb::object spread =
        spread_description(plan.legs, tradeSymbol, expiration.useExp, vk::str(underlying[2]));
    co_return co_await self.attr("runoplive")("add", nb::str("\"") + spread + nb::str("\""));
}

}  // namespace

VK_MODULE(straddle, m) {
    nb::list atTheMoney;  // the default widths: one straddle at the money
    atTheMoney.append("0");
    cmd::Command(m, "IOpStraddleQuote", {"straddle"})
        .doc(kHelp)
        .gateway()
        .arg("symbol", {.desc = kSymbolDesc,
                        .convert = nb::cpp_function(&product::upper, nb::name("upper")),
                        .verify = nb::cpp_function(&symbol_word, nb::name("symbol_word")),
                        .annotation = vk::builtin("str")})
        .arg("*widths", {.desc = kWidthsDesc, .fallback = atTheMoney, .annotation = vk::builtin("list")})
        .field("tradingClass", nb::none(), {.init = false, .annotation = vk::builtin("str")})
        .field("overrideATM", nb::float_(0.0), {.annotation = vk::builtin("float")})
        .run(&run);
}
