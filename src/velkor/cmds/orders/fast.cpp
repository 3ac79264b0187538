// The `fast` command: spends up to a dollar amount on options of one underlying near the money,
// over one or more strikes of one expiration, one `buy` order per strike.
//
// Every loop and wait is bounded, and every refusal comes before the first order: a run of
// strikes that can select nothing (a first strike outside the chain, a zero walk step, a
// boundary that never reaches a strike in FAST_MAX_PASSES passes) ends with an error map; an
// index outside the chain is outside (never counted from the other end); a strike whose cost is
// not a positive number stops the plan, and so does a plan still unfinished after
// FAST_MAX_PLAN_PASSES passes (an amount no strike list can absorb); between passes the plan
// yields to the loop, so Ctrl-C cancels it; and each planned option must show a two-sided quote
// within FAST_QUOTE_WAIT seconds before any order is sent. Option names are looked up under the
// key they were added with, so an SPXW name stays SPXW; an SPX name is found under the SPXW key
// the host files SPX's options by. "Now" is the host's clock.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr double kPricePause = 0.14;  // between reads of the underlying's price
constexpr int kPriceTries = 5;
constexpr double kAskPause = 0.075;  // between reads of an option's ask
constexpr int kAskTries = 25;

constexpr const char* kPercentageDesc =
    "percentage from current price for strikes to buy (0.03 => buy up to 3% OTM strikes, etc) \xe2\x80\x94 "
    "OR "
    "\xe2\x80\x94\xc2\xa0if 1+ then SKIP N STRIKES FROM ATM for first buy";

// Sleeps; answers true when the run was cancelled meanwhile (the user's interrupt), which the
// plan answers with its own error map instead of passing the cancellation on.
vk::Coro interrupted_during(double seconds) {
    bool interrupted = false;
    try {
        co_await vk::sleep(seconds);
    } catch (nb::python_error& e) {
        if (!e.matches(vk::cached<"asyncio.CancelledError">())) throw;
        interrupted = true;
    }
    co_return nb::bool_(interrupted);
}

// Counts of strikes and expirations beyond this reach past any chain, as far as a larger one
// does; held here so that index arithmetic stays in range whatever number was typed.
constexpr long kBeyondAnyChain = 1'000'000'000;

long strike_count(nb::handle typed) {
    return static_cast<long>(vk::clamped(typed, -kBeyondAnyChain, kBeyondAnyChain));
}

// The strikes to buy, nearest the money first; an error text when none can be chosen.
struct Selection {
    std::vector<double> strikes;
    double boundary = NAN;
    std::string error;
};

bool inside(long index, size_t size) {
    return index >= 0 && static_cast<size_t>(index) < size;
}

Selection select_strikes(const std::vector<double>& chain, long first, int directionMul, long gaps, double p,
                         double price) {
    Selection s{.boundary = price};
    if (p == 0) {
        if (!inside(first, chain.size()))
            return {.error = "The strike nearest the money lies outside the chain"};
        vk::log::info("No width requested, so using: {}", nb::float_(chain[first]));
        s.strikes.push_back(chain[first]);
        return s;
    }
    if (p >= 1) {
        const long offset = static_cast<long>(std::min(p, static_cast<double>(kBeyondAnyChain)));
        long index = first + offset * directionMul;
        if (!inside(index, chain.size())) index = first;
        if (!inside(index, chain.size()))
            return {.error = "The strike nearest the money lies outside the chain"};
        vk::log::info("Requested ATM+{} width, so using: {}", offset, nb::float_(chain[index]));
        s.strikes.push_back(chain[index]);
        return s;
    }
    const long step = (gaps + 1) * directionMul;
    if (step == 0) return {.error = "A gap of -1 gives no step between strikes"};
    if (!inside(first, chain.size())) return {.error = "The strike nearest the money lies outside the chain"};
    const double ratio = 1 + p;
    const long long passes = product::count_setting("FAST_MAX_PASSES");
    for (long long pass = 0; s.strikes.empty() && pass < passes; ++pass) {
        s.boundary = directionMul > 0 ? s.boundary * ratio : s.boundary / ratio;
        for (long offset = 0; directionMul > 0 ? offset < 100 : offset > -100; offset += step) {
            const long index = first + offset;
            if (!inside(index, chain.size())) break;
            const double strike = chain[index];
            vk::log::info("Checking strike vs. boundary: ${:,.3f} v ${:,.3f}", nb::float_(strike),
                          nb::float_(s.boundary));
            if (directionMul > 0 ? strike > s.boundary : strike < s.boundary) break;
            s.strikes.push_back(strike);
        }
    }
    if (s.strikes.empty()) return {.error = "No strike lies within the requested run"};
    return s;
}

std::string plan_text(const std::vector<std::pair<nb::object, long>>& plan) {
    std::string out;
    for (const auto& [name, qty] : plan) {
        if (!out.empty()) out += ' ';
        out += vk::str(name) + "=" + std::to_string(qty);
    }
    return out;
}

void add_to_plan(std::vector<std::pair<nb::object, long>>& plan, nb::handle name, long qty) {
    for (auto& [n, q] : plan)
        if (n.equal(name)) {
            q += qty;
            return;
        }
    plan.emplace_back(nb::borrow(name), qty);
}

// What the run works from; each step fills its part and answers None to go on, or the error
// answer the run ends with.
struct Run {
    nb::object symbol, direction;
    double amount = NAN, p = NAN;
    long gaps = 0, atm = 0, expirationAway = 0;
    bool preview = false;
    std::string initSym, useExp;
    std::vector<double> useChain;
    double currentPrice = NAN;
    Selection selection;
    std::vector<nb::object> occs;
    std::vector<std::pair<nb::object, long>> plan;
    double spend = 0;
};

Run read_fields(nb::handle self) {
    Run run;
    run.direction = self.attr("direction");
    run.amount = vk::float_or_nan(self.attr("amount"));
    run.gaps = strike_count(self.attr("gaps"));
    run.atm = strike_count(self.attr("atm"));
    run.expirationAway = strike_count(self.attr("expirationAway"));
    run.p = vk::float_or_nan(self.attr("percentageRun"));
    run.preview = nb::len(nb::object(self.attr("preview"))) > 0;
    return run;
}

// The underlying, its chain and the expiration: the first on or after today (tomorrow after
// 16:15), `expirationAway` further on.
vk::Coro choose_expiration(nb::object self, Run& run) {
    nb::object state = self.attr("state");
    nb::object typed = self.attr("symbol");
    if (vk::truthy(typed.attr("startswith")(":"))) {
        nb::object resolved = state.attr("quoteResolve")(typed)[0];
        if (resolved.is_none() || !vk::truthy(resolved)) {
            vk::log::error("[{}] Symbol not found for mapping?", typed);
            co_return product::error_answer("Symbol not found in mapping");
        }
        self.attr("symbol") = resolved;
    }
    run.symbol = self.attr("symbol");
    const std::string sym = vk::str(run.symbol);
    nb::object chain = co_await self.attr("runoplive")("chain", run.symbol);
    const std::string upper = vk::str(product::upper(run.symbol));
    run.initSym = product::underlying_of_class(upper) != upper ? product::underlying_of_class(upper) : sym;
    if (chain.is_none() || !vk::truthy(chain) || !vk::contains(chain, vk::pystr(run.initSym))) {
        vk::log::error("[{}] No strikes found?", run.symbol);
        co_return product::error_answer("No option strikes available");
    }
    nb::object expirations = chain[vk::pystr(run.initSym).ptr()];
    co_await self.attr("runoplive")("add", vk::pystr("\"" + run.initSym + "\""));

    nb::object now = product::now_eastern(state);
    const long hour = nb::cast<long>(now.attr("hour")), minute = nb::cast<long>(now.attr("minute"));
    if (hour * 60 + minute >= 16 * 60 + 15)
        now = now.attr("add")("days"_a = 1, "disambiguation"_a = "compatible");
    const std::string target =
        vk::str(nb::str("{:04d}{:02d}{:02d}").format(now.attr("year"), now.attr("month"), now.attr("day")));
    std::vector<std::string> dates;
    for (nb::handle key : expirations.attr("keys")()) dates.push_back(vk::str(key));
    std::sort(dates.begin(), dates.end());
    if (dates.empty()) {
        vk::log::error("[{}] No strikes found? Does this symbol have options?", run.symbol);
        co_return product::error_answer("No option strikes for symbol");
    }
    const long useExpIdx = std::lower_bound(dates.begin(), dates.end(), target) - dates.begin();
    const long last = std::min<long>(useExpIdx + run.expirationAway, static_cast<long>(dates.size()) - 1);
    if (run.expirationAway < 0 || useExpIdx >= static_cast<long>(dates.size()))
        co_return product::error_answer("No expiration on or after {} for {}", vk::pystr(target), run.symbol);
    run.useExp = dates[last];
    nb::object useChainObj = expirations[vk::pystr(run.useExp).ptr()];
    for (nb::handle strike : useChainObj) run.useChain.push_back(vk::float_or_nan(strike));
    vk::log::info("[{} :: {} :: {}] Using expiration {} having chain: {}", vk::pystr(run.initSym),
                  run.direction, useExpIdx, vk::pystr(run.useExp), useChainObj);
    if (run.useChain.empty()) co_return product::error_answer("No option strikes for symbol");
    co_return nb::none();
}

// The underlying's last price (its close while there is none), waited for a few times.
vk::Coro reference_price(nb::object state, Run& run) {
    const std::string sym = vk::str(run.symbol);
    std::string quoteKey = product::underlying_of_class(sym);
    if (sym == "NDX" || sym == "NDXW") quoteKey = "MNQ";
    nb::object entry = state.attr("quoteState").attr("get")(vk::pystr(quoteKey));
    if (entry.is_none()) co_return product::error_answer("No quote for {}", vk::pystr(quoteKey));
    for (int attempt = 0; attempt < kPriceTries; ++attempt) {
        const double lastPrice = vk::float_or_nan(entry.attr("last"));
        run.currentPrice = std::isnan(lastPrice) ? vk::float_or_nan(entry.attr("close")) : lastPrice;
        if (!std::isnan(run.currentPrice)) {
            vk::log::info("[{} :: {}] Using quote last price: {}", run.symbol, run.direction,
                          nb::float_(run.currentPrice));
            co_return nb::none();
        }
        vk::log::warning("[{} :: {}] [{}] Quotes not all populated ({}). Waiting for activity...", run.symbol,
                         run.direction, attempt, entry.attr("last"));
        co_await vk::sleep(kPricePause);
    }
    vk::log::error("No current price found, can't continue.");
    co_return product::error_answer("Cannot determine current price");
}

// The strikes to buy and their option names, whose quotes are added.
vk::Coro choose_options(nb::object self, Run& run) {
    const int directionMul = vk::str(run.direction) == "C" ? 1 : -1;
    nb::list chainList;
    for (double strike : run.useChain) chainList.append(nb::float_(strike));
    const long nearest = nb::cast<long>(cmd::helpers::find_nearest(chainList, nb::float_(run.currentPrice)));
    const long firstStrikeIdx = nearest + directionMul * run.atm;
    run.selection =
        select_strikes(run.useChain, firstStrikeIdx, directionMul, run.gaps, run.p, run.currentPrice);
    if (!run.selection.error.empty()) {
        vk::log::error("[{} :: {}] {}", run.symbol, run.direction, vk::pystr(run.selection.error));
        co_return product::error_answer(run.selection.error + "; no orders placed");
    }
    nb::list shown, occList;
    for (double strike : run.selection.strikes) shown.append(nb::float_(strike));
    vk::log::info("[{} :: {}] Selected strikes to purchase: {}", run.symbol, run.direction, shown);
    for (double strike : run.selection.strikes) {
        run.occs.push_back(cmd::helpers::option_symbol(run.symbol, vk::pystr(run.useExp), run.direction,
                                                       nb::float_(strike)));
        occList.append(run.occs.back());
    }
    nb::object joined = nb::str(" ").attr("join")(occList);
    vk::log::info("Adding quotes for: {}", joined);
    co_await self.attr("runoplive")("add", joined);
    co_return nb::none();
}

// The live quote of an option name as the plan built it: under the name, or for a name on the
// SPX root under its SPXW form, the key the host files SPX's options by (None when neither).
nb::object option_quote(nb::handle quotes, const nb::object& name) {
    nb::object option = quotes.attr("get")(name);
    const std::string text = vk::str(name);
    if (const std::string filed = product::filed_option_name(text); option.is_none() && filed != text)
        option = quotes.attr("get")(vk::pystr(filed));
    return option;
}

// An option's cost (ask times multiplier), waited for while the ask has not arrived; answers
// None when the run was cancelled meanwhile.
vk::Coro option_cost(nb::object option, nb::object name, bool logged) {
    const double multiplier = product::multiplier_of(option.attr("contract"), {.when_empty = 1.0});
    double ask = vk::float_or_nan(option.attr("ask")) * multiplier;
    if (logged) vk::log::info("Iterating [cost ${:,.2f}]: {}", nb::float_(ask), name);
    for (int tries = 0; std::isnan(ask); ++tries) {
        if (tries == kAskTries) {
            vk::log::warning("Failed to populate quote, so using market price...");
            ask = vk::float_or_nan(option.attr("marketPrice")()) * multiplier;
            break;
        }
        vk::log::warning("Ask not populated. Waiting...");
        if (vk::truthy(co_await interrupted_during(kAskPause))) co_return nb::none();
        ask = vk::float_or_nan(option.attr("ask")) * multiplier;
    }
    co_return nb::float_(ask);
}

// The spending plan: passes over the options, the nearest taking up to 3, the next 2, the
// others 1 each, while the amount lasts.
vk::Coro spending_plan(nb::object self, Run& run) {
    nb::object quotes = self.attr("state").attr("quoteState");
    double remaining = run.amount;
    size_t skip = 0;
    const size_t count = run.occs.size();
    const long long most_passes = product::count_setting("FAST_MAX_PLAN_PASSES");
    const long long logged = product::count_setting("FAST_MAX_PLAN_LOG");
    bool cancelled = false;
    for (long long pass = 0; remaining > 0 && skip < count && !cancelled; ++pass) {
        if (pass == most_passes) {
            vk::log::error(
                "[{} :: {}] Spending plan stopped after {} passes with ${:,.2f} left; no orders placed",
                run.symbol, run.direction, most_passes, nb::float_(remaining));
            co_return product::error_answer(
                "Spending plan stopped after {} passes (FAST_MAX_PLAN_PASSES) with ${} left to plan; "
                "no orders placed",
                most_passes, nb::str("{:,.2f}").format(remaining));
        }
        // A long plan lets the loop run between passes, so quotes stream and Ctrl-C reaches it.
        if (pass > 0 && vk::truthy(co_await interrupted_during(0))) {
            cancelled = true;
            break;
        }
        // A plan of many passes logs its first FAST_MAX_PLAN_LOG and says how many more it made.
        if (pass < logged) {
            const std::string text = plan_text(run.plan);
            vk::log::info("[{} :: {}] Remaining: ${:,.2f} plan {}", run.symbol, run.direction,
                          nb::float_(remaining), vk::pystr(text.empty() ? "[none yet]" : text));
        } else if (pass == logged) {
            vk::log::info("[{} :: {}] Further passes of the plan are not logged (setting FAST_MAX_PLAN_LOG)",
                          run.symbol, run.direction);
        }
        for (size_t position = 0; position < count && !cancelled; ++position) {
            const nb::object& name = run.occs[position];
            nb::object option = option_quote(quotes, name);
            if (option.is_none()) {
                vk::log::error("[{}] Quote doesn't exist? Can't continue!", name);
                co_return product::error_answer("Quote data not available");
            }
            const nb::object cost = co_await option_cost(option, name, pass < logged);
            if (cost.is_none()) {
                cancelled = true;
                break;
            }
            const double ask = nb::cast<double>(cost);
            if (!(ask > 0)) {
                vk::log::error("[{}] No usable price (cost {}); no orders placed", name, nb::float_(ask));
                co_return product::error_answer("[{}] No usable price for this option; no orders placed",
                                                name);
            }
            const int top = position == 0 ? 3 : position == 1 ? 2 : 1;
            bool fitted = false;
            for (int q = top; q >= 1; --q) {
                if (run.spend + q * ask < run.amount) {
                    add_to_plan(run.plan, name, q);
                    run.spend += q * ask;
                    remaining -= q * ask;
                    fitted = true;
                    break;
                }
            }
            if (!fitted) ++skip;
        }
    }
    if (cancelled) {
        vk::log::error("[FAST Order] Request termination received. Abandoning! No orders were placed.");
        co_return product::error_answer("Fast order cancelled by user");
    }
    co_return nb::none();
}

// Placement: every option shows a two-sided quote before any order leaves.
vk::Coro place_orders(nb::object self, const Run& run) {
    nb::object quotes = self.attr("state").attr("quoteState");
    const double wait = product::number_setting("FAST_QUOTE_WAIT");
    nb::list placement;
    for (const auto& [name, qty] : run.plan) {
        nb::object option = option_quote(quotes, name);
        if (option.is_none()) {
            vk::log::error("[{}] Quote doesn't exist? Can't continue!", name);
            co_return product::error_answer("Quote data not available");
        }
        const auto twoSided = [option] {
            return !std::isnan(vk::float_or_nan(option.attr("bid")) + vk::float_or_nan(option.attr("ask")));
        };
        if (!vk::truthy(co_await product::quotes_arrived(self.attr("ib"), twoSided, wait))) {
            vk::log::error("[{}] No two-sided quote; no orders placed", name);
            co_return product::error_answer("[{}] No two-sided quote; no orders placed", name);
        }
        const char* algo = vk::str(name).rfind("SPXW", 0) == 0 ? "PRTMKT" : "AF";
        placement.append(self.attr("runoplive")("buy", nb::str("{} {} {}").format(name, qty, algo)));
    }
    nb::object placed = co_await cmd::gather_in_turns(placement, cmd::bulk_turn());
    vk::log::info("Placed results: {}", product::pformat(nb::list(placed)));
    product::log_unsent(run.symbol, placed);
    co_return nb::bool_(true);
}

vk::Coro run(nb::object self) {
    Run run = read_fields(self);
    if (!std::isfinite(run.amount))
        co_return product::error_answer("Not a dollar amount: {}", self.attr("amount"));
    if (nb::object refused = co_await choose_expiration(self, run); !refused.is_none()) co_return refused;
    if (nb::object refused = co_await reference_price(self.attr("state"), run); !refused.is_none())
        co_return refused;
    if (nb::object refused = co_await choose_options(self, run); !refused.is_none()) co_return refused;
    if (nb::object refused = co_await spending_plan(self, run); !refused.is_none()) co_return refused;

    long total = 0;
    for (const auto& entryPlan : run.plan) total += entryPlan.second;
    vk::log::info("[{} :: {}] Buying plan for {} contracts (est ${:,.2f}): {}", run.symbol, run.direction,
                  total, nb::float_(run.spend), vk::pystr(plan_text(run.plan)));
    vk::log::info("{}[{} :: {}] Ordering ${:,.2f} of {} apart between {:,.2f} and {:,.2f} ({:,.2f})",
                  nb::str(run.preview ? "[PREVIEW] " : ""), run.symbol, run.direction, nb::float_(run.amount),
                  run.gaps, nb::float_(run.currentPrice), nb::float_(run.selection.boundary),
                  nb::float_(std::fabs(run.currentPrice - run.selection.boundary)));
    if (run.preview) co_return product::error_answer("Preview only \xe2\x80\x94 no orders placed");
    co_return co_await place_orders(self, run);
}

nb::object first_upper(nb::handle text) {
    nb::object up = text.attr("upper")();
    return up[0];  // an empty text has no first character and is refused
}

bool is_side(nb::handle value) {
    return value.equal(nb::str("P")) || value.equal(nb::str("C"));
}

bool no_blank(nb::handle value) {
    return !vk::contains(value, nb::str(" "));
}

bool not_negative(double value) {
    return value >= 0 && std::isfinite(value);
}

}  // namespace

VK_MODULE(fast, m) {
    // Seconds to wait for each planned option's two-sided quote before refusing every order.
    m.attr("FAST_QUOTE_WAIT") = nb::float_(5.0);
    // Seconds of the loop one turn of the plan's orders' steps may take before the loop gets its turn.
    m.attr("BULK_TURN") = nb::float_(0.01);
    // Passes a run of strikes may take to reach its first strike before it gives up.
    m.attr("FAST_MAX_PASSES") = nb::int_(1000);
    // Passes the spending plan may take (each adds at most 3, 2 and 1 contracts per strike)
    // before it refuses the amount: a huge amount would otherwise plan for ever.
    m.attr("FAST_MAX_PLAN_PASSES") = nb::int_(10'000);
    // Passes of the spending plan logged, each with the plan so far; the rest are counted only.
    m.attr("FAST_MAX_PLAN_LOG") = nb::int_(20);
    nb::object str = nb::borrow(vk::builtin("str")), integer = nb::borrow(vk::builtin("int")),
               real = nb::borrow(vk::builtin("float"));
    // A real as typed ("inf" included: the run refuses an amount it cannot spend, by name).
    const nb::object amount = cmd::number_converter(vk::kReal), whole = cmd::whole_converter();
    cmd::Command(m, "IOpOrderFast", {"fast"})
        .doc("Place a momentum scalping order using multiple strikes with active price tracking.")
        .gateway()
        .arg("symbol", {.desc = "Underlying for contracts",
                        .convert = str.attr("upper"),
                        .verify = nb::cpp_function(&no_blank),
                        .annotation = str})
        .arg("direction", {.desc = "side to buy / trade kind to execute (puts or calls)",
                           .convert = nb::cpp_function(&first_upper),
                           .verify = nb::cpp_function(&is_side),
                           .annotation = str})
        .arg("amount", {.desc = "Maximum dollar amount to spend", .convert = amount, .annotation = real})
        .arg("gaps", {.desc = "pick strikes N apart (e.g. use 2 for room to lock gains with butterflies)",
                      .convert = whole,
                      .annotation = integer})
        .arg("atm",
             {.desc = "Number of strikes away from ATM to target for starting. Can be negative to start ITM.",
              .convert = whole,
              .annotation = integer})
        .arg("expirationAway",
             {.desc = "use N next expiration date (0 is NEAREST, 1 is NEXT, 2 is NEXT NEXT, ...)",
              .convert = whole,
              .annotation = integer})
        .arg("percentageRun", {.desc = kPercentageDesc,
                               .convert = amount,
                               .verify = nb::cpp_function(&not_negative),
                               .annotation = real})
        .arg("*preview",
             {.desc = "If any other arguments present, order not placed, only order logic reported."})
        .run(&run);
}
