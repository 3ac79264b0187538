// The `evict` command: closing orders, through `buy`, for the positions the host matches to a
// symbol pattern; an optional quantity, delta threshold and algorithm word.
//
// Nothing is sent until every position has been looked at: a position without a bid or an ask
// within EVICT_WAIT seconds ends the run with an error map and no order at all (the seconds count
// from when the client library let the quote's request out; one it holds back past
// HELD_ANSWER_WAIT ends the run too, said so). The delta
// filter applies to options only (stocks and futures have no model delta); a delta that is
// absent, zero or NaN is not known, and an option whose delta is still not known after
// EVICT_WAIT seconds is left out with a warning while the others are evicted (the filter was
// asked to decide it, so it is never closed on a guess). `buy` logs every order it sends; one it
// refuses is logged here with its reason.
//
// The line's one algorithm word is read by `buy`'s own rule before any position is looked at: a
// further word, or a price where the algorithm goes, is refused by name and nothing is sent,
// since a dropped word can be the price a whole holding would then leave at another price.
//
// The host nets from each position only the closes of earlier evictions still working (of any
// client), and names on a warning line every other working order, of any client, that would
// close the same position (a combination holding it as a leg included). The other clients'
// closes it nets are as the gateway listed them since the line began (a list from before is
// asked for again: a close in it may have ended since); a position they cover whole is left out
// and named, with them, on a warning line. The order gate judges each close again as it is sent, over the
// account as the gateway then reports it.
#include <cmath>
#include <optional>
#include <string>

#include <velkor/cmds/kit/kit.hpp>
#include <vk/settings.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(    Usage:
        evict *  (evict all positions)

    Arguments:
        * symbol: Symbol to evict (accepts wildcards like AAPL*). For futures, use MES* not MES.
        * qty: Quantity to evict. Default: -1 (entire position). Use -1 for full eviction.

    Examples:
        # Evict entire AAPL position
        evict AAPL

        # Evict specific quantity
        evict AAPL 50

        # Evict all positions
        evict *

        # Evict futures (use wildcard)
        evict MES*
    )";

constexpr const char* kDeltaDesc =
    R"(only evict matching contracts with current delta >= X (not used if symbol isn't an option). deltas are positive for all contracts in this case (so asking for 0.80 will evict calls with delta >= 0.80 and puts with delta <= -0.80))";

// Polling step of the model-delta wait, in seconds.
constexpr double kPoll = 0.003;

bool is_option(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Option">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.FuturesOption">());
}

bool missing_or_zero(nb::handle value) {
    return value.is_none() || !vk::truthy(value);
}

// Whether a (bid, ask) of the host's has both sides.
bool two_sided(nb::handle quote) {
    return !missing_or_zero(quote[0]) && !missing_or_zero(quote[1]);
}

// The model delta of a quote entry: NaN while unknown (no record, None or 0).
double model_delta(nb::handle entry) {
    nb::object greeks = entry.attr("modelGreeks");
    if (greeks.is_none()) return NAN;
    nb::object delta = greeks.attr("delta");
    if (missing_or_zero(delta)) return NAN;
    return nb::cast<double>(vk::builtin("float")(delta));
}

// Why the words after the delta are no algorithm word for every close, or nothing: one word, an
// algorithm as `buy` reads it.
std::optional<std::string> algo_refusal(nb::handle words) {
    if (words.is_none()) return std::nullopt;
    if (auto surplus = product::surplus_words(words, 1))
        return vk::format("evict takes one algorithm word after the delta, not '{}' ({})",
                          nb::str(" ").attr("join")(words), *surplus);
    if (nb::len(words) == 0) return std::nullopt;
    const nb::object word = words[0];
    nb::object read;
    try {
        read = vk::attr_path<"velkor.cmds.orders.buy.read_order">()(nb::make_tuple("evict", "-1", word));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return vk::str(nb::str(e.value()));
    }
    if (!read["price"].is_none())
        return vk::format("{} is no algorithm word (LMT, MKT, PRTMKT, MIDPRICE or AF)", nb::repr(word));
    return std::nullopt;
}

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object sym = self.attr("sym");
    if (const std::optional<std::string> why = algo_refusal(self.attr("algo"))) {
        vk::log::error("[{}] No orders sent: {}", sym, vk::pystr(*why));
        co_return product::error_answer("[{}] {}; no orders sent", sym, vk::pystr(*why));
    }
    nb::object qty = self.attr("qty");
    const double threshold = nb::cast<double>(vk::builtin("float")(self.attr("delta")));
    nb::object algoWords = self.attr("algo");
    nb::handle helpers = vk::import("velkor.helpers");

    // netted against the other clients' closes as listed since this line began
    try {
        co_await state.attr("closesOfLine")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ConnectionError)) throw;
        const nb::str why(e.value());
        vk::log::error("[{}] No orders sent: {}", sym, why);
        co_return product::error_answer("[{}] {}; no orders sent", sym, why);
    }
    nb::object positions =
        state.attr("contractsForPosition")(sym, qty.equal(nb::int_(-1)) ? nb::none() : qty);
    if (!vk::truthy(positions)) {
        vk::log::error("No contracts found for: {}", sym);
        co_return product::error_answer("No positions found for symbol: {}", sym);
    }

    nb::list pending;
    // Submissions not yet started when the run ends early are dropped unsent.
    const nb::object closeAll = nb::cpp_function([](nb::list unsent) {
        for (nb::handle submission : unsent) submission.attr("close")();
    });
    vk::AtExit dropUnsent(closeAll, pending);
    // A thousand positions whose quotes stand are looked at without a wait: in turns of the loop.
    product::Pace turns = cmd::bulk_turns();
    for (nb::handle triple : positions) {
        if (turns.due()) {
            co_await vk::sleep(0);
            turns.resume();
        }
        nb::object contract = triple[0];
        nb::object held = triple[1];
        nb::object key = helpers.attr("lookupKey")(contract);
        // A position without a live quote gets one; its bid and ask are awaited, bounded.
        if (!vk::truthy(state.attr("quoteExists")(contract))) {
            vk::log::info("Quote didn't exist, adding now...");
            co_await self.attr("runoplive")("add", nb::str("\"{}\"").format(key));
        }
        const double wait = *vk::seconds_setting("EVICT_WAIT");
        nb::object quote = state.attr("currentQuote")(key);
        if (!two_sided(quote)) {
            // counted from when the client library let the quote's request out
            const auto arrived = [&state, &key, &quote] {
                quote = state.attr("currentQuote")(key, false);
                return two_sided(quote);
            };
            try {
                co_await product::quotes_arrived(state.attr("ib"), arrived, wait,
                                                 product::Counted::from_release);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
                const nb::str why(e.value());
                vk::log::error("[{}] No orders sent: no quote to close at: {}", key, why);
                co_return product::error_answer("[{}] No quote to close at: {}; no orders sent", key, why);
            }
        }
        nb::object bid = quote[0], ask = quote[1];
        if (missing_or_zero(bid) || missing_or_zero(ask)) {
            co_return product::error_answer("[{}] No bid or ask to close at (bid {} ask {}); no orders sent",
                                            key, bid, ask);
        }
        nb::object mid = (bid + ask) / nb::int_(2);

        if (threshold != 0 && is_option(contract)) {
            nb::object entry = state.attr("quoteState").attr("get")(key);
            if (entry.is_none())
                co_return product::error_answer("[{}] No live quote for this option; no orders sent", key);
            double delta = model_delta(entry);
            for (double waited = 0; std::isnan(delta) && waited < wait; waited += kPoll) {
                co_await vk::sleep(kPoll);
                delta = model_delta(entry);
            }
            // Not known is not a value: the filter cannot decide, so the position stays.
            if (std::isnan(delta)) {
                vk::log::warning("[{}] No model delta after {} s; left out of the eviction", key,
                                 nb::float_(wait));
                continue;
            }
            if (std::fabs(delta) < threshold) continue;
        }

        if (missing_or_zero(contract.attr("conId"))) {
            nb::object found = co_await state.attr("qualify")(contract);
            if (nb::len(found) != 1 || !product::is_qualified(found[0]))
                co_return product::error_answer("[{}] Could not qualify the contract; no orders sent", key);
            contract = found[0];
        }

        std::string algo = "MIDPRICE";
        if (is_option(contract))
            algo = "AF";
        else if (nb::isinstance(contract, helpers.attr("Future")))
            algo = "PRTMKT";
        nb::object algoWord = vk::pystr(algo);
        if (!algoWords.is_none() && nb::len(algoWords) > 0) algoWord = algoWords[0];

        vk::log::info("[{}] [{}] Submitting through spread tracking order automation...", sym,
                      nb::make_tuple(contract.attr("localSymbol"), held, mid));
        nb::object orderQty = -held;
        pending.append(self.attr("runoplive")("buy", nb::str("{} {} {}").format(key, orderQty, algoWord)));
    }

    if (nb::len(pending) == 0) co_return nb::none();
    // `buy` logs each order it sends; one it could not send is named here.
    product::log_unsent(sym, co_await cmd::gather_in_turns(pending, cmd::bulk_turn()));
    co_return nb::none();
}

bool quantity_ok(double value) {
    return value != 0 && value >= -1;
}

bool delta_ok(double value) {
    return value >= 0 && value <= 1;
}

}  // namespace

VK_MODULE(evict, m) {
    // Seconds to wait for a position's bid and ask (then the whole eviction is refused), and
    // for an option's model delta (then that option is left out).
    m.attr("EVICT_WAIT") = nb::float_(5.0);
    // Seconds of the loop one turn of the work over many positions (their looks, their closes'
    // steps) may take before the loop gets its turn.
    m.attr("BULK_TURN") = nb::float_(0.01);
    nb::object floatType = nb::borrow(vk::builtin("float"));
    const nb::object real = cmd::number_converter(vk::kFiniteReal);
    cmd::Command(m, "IOpPositionEvict", {"evict"})
        .doc(kHelp)
        .gateway()
        .arg("sym", {.annotation = vk::builtin("str")})
        .arg("qty?", {.desc = "qty is the exact quantity to evict (or -1 to evict entire position)",
                      .convert = real,
                      .verify = nb::cpp_function(&quantity_ok),
                      .fallback = nb::int_(-1),
                      .annotation = floatType})
        .arg("delta?", {.desc = kDeltaDesc,
                        .convert = real,
                        .verify = nb::cpp_function(&delta_ok),
                        .fallback = nb::int_(0),
                        .annotation = floatType})
        .arg("*algo", {.desc = "Optionally provide your own evict algo name to override the default choice"})
        .run(&run);
}
