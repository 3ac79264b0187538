// The `drestavine` command: the max-pain strike of one option expiration, the strike at which
// the open calls and puts would be worth least at expiry, from Tradier's open interest alone.
//
// Each loss is a compensated sum over the open interest in the order Tradier gave it, so the
// totals do not depend on rounding luck; among equal totals the lowest strike wins. Open
// interest that is not a number leaves those totals out: an error answer when no strike
// remains. The underlying's price is shown for information only (None while not arrived).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <velkor/cmds/indicators/exposure.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using exposure::helper;

constexpr const char* kHelp = R"(Calculate max pain for an options expiration.

    Usage:
        drestavine <symbol> <expiration>

    Arguments:
        * symbol: Options symbol (e.g., NVDA, AAPL)
        * expiration: Expiration date (e.g., 04-17, 20250417)

    Returns:
        Dictionary with keys:
            - symbol: The symbol analyzed
            - expiration: Parsed expiration date
            - underlying_price: Current underlying price
            - max_pain_strike: Strike with maximum pain (minimum loss for buyers)
            - min_buyer_loss: Total loss at max pain strike
            - total_call_oi: Total open interest in calls
            - total_put_oi: Total open interest in puts
            - num_strikes: Number of strikes analyzed
            - top_strikes_by_loss: Top 5 strikes by loss for option buyers

    Examples:
        # Calculate max pain for NVDA
        drestavine NVDA 04-17

        # Calculate max pain for SPX
        drestavine SPX 04-18

        # Calculate max pain with full date
        drestavine AAPL 20250418
)";

constexpr const char* kModuleHelp = "Command: drestavine\n\nCategory: Utilities\n";
// Turns a per-share difference into dollars per contract. It scales all totals alike, so it
// changes the reported losses but not which strike wins.
constexpr double kMultiplier = 100.0;
constexpr size_t kRowsShown = 5;

// Neumaier's compensated sum: s + c when the compensation is non-zero and finite, else s.
class CompensatedSum {
  public:
    // Collects in c_ the low-order part that rounding drops from each addition, taken from the
    // larger operand so that the subtraction is exact enough to recover it. Adding 1e16, 1 and
    // -1e16 leaves s_ at 0 but c_ at 1, so value() gives 1 where a plain sum gives 0.
    void add(double x) {
        const double t = s_ + x;
        c_ += std::fabs(s_) >= std::fabs(x) ? (s_ - t) + x : (x - t) + s_;
        s_ = t;
    }
    // After an overflow s_ is infinite and c_ is NaN; leaving c_ out then keeps the infinity
    // instead of turning the result into NaN.
    double value() const { return c_ != 0.0 && std::isfinite(c_) ? s_ + c_ : s_; }

  private:
    double s_ = 0.0, c_ = 0.0;
};

// One strike's count as plain doubles for the arithmetic. It is distinct from
// exposure::OpenInterest, which holds the folded calls, puts and strikes as Python containers.
struct OpenInterest {
    double strike;
    double count;
};

// Keeps the dict's order, which is the order in which loss_at adds the terms.
std::vector<OpenInterest> as_doubles(const nb::dict& side) {
    std::vector<OpenInterest> out;
    for (auto [strike, count] : side) out.push_back({nb::cast<double>(strike), nb::cast<double>(count)});
    return out;
}

// The strike stays the Python object it came as, so the answer shows it unchanged; only the sums
// are doubles.
struct Loss {
    nb::object strike;
    double call, put, total;
};

// What the buyers of every open option would hold at expiry with the underlying at `k`.
Loss loss_at(nb::handle strike, const std::vector<OpenInterest>& calls,
             const std::vector<OpenInterest>& puts) {
    // Example for k = 105: 10 calls at 100 add 10 * 5 * 100 = 5000, and 4 puts at 110 add 4 * 5 *
    // 100 = 2000, so the total is 7000. The comparisons are strict because an option struck
    // exactly at k is worth nothing at expiry.
    const double k = nb::cast<double>(strike);
    CompensatedSum call, put;
    for (const auto& [s, oi] : calls) {
        if (s < k) call.add(oi * (k - s) * kMultiplier);
    }
    for (const auto& [s, oi] : puts) {
        if (s > k) put.add(oi * (s - k) * kMultiplier);
    }
    // The total adds the two finished side sums, so it agrees with the call_loss and put_loss
    // shown beside it in loss_row.
    return {nb::borrow(strike), call.value(), put.value(), call.value() + put.value()};
}

nb::object loss_row(const Loss& loss) {
    return product::answer({{"strike", loss.strike},
                            {"call_loss", nb::float_(loss.call)},
                            {"put_loss", nb::float_(loss.put)},
                            {"total_loss", nb::float_(loss.total)}});
}

// The last price of the quote entry as a float; None without one, at zero or not arrived (NaN).
nb::object last_price(nb::handle iticker) {
    // A symbol that was not added to the quotes has no entry; that gives None here and does not
    // stop the command.
    if (iticker.is_none()) return nb::none();
    const nb::object ticker = vk::builtin("getattr")(iticker, "ticker", nb::none());
    if (ticker.is_none()) return nb::none();
    const nb::object last = vk::builtin("getattr")(ticker, "last", nb::none());
    // This stops None and zero, but NaN counts as true in Python and passes, hence the separate
    // isnan test below.
    if (!vk::truthy(last)) return nb::none();
    const double price = nb::cast<double>(vk::builtin("float")(last));
    return std::isnan(price) ? nb::none() : nb::object(nb::float_(price));
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    // Borrowed without conversion, so self.args must already be a list. Tokens after the second
    // are not read.
    const nb::list args = nb::borrow<nb::list>(self.attr("args"));
    if (nb::len(args) < 2) {
        co_return product::error_answer(
            "Usage: drestavine <SYMBOL> <EXPIRATION> (e.g., drestavine NVDA 04-17)");
    }
    const nb::str symbol = nb::borrow<nb::str>(nb::str(args[0]).attr("upper")());
    // The pair holds the expiration as shown in the answer, then the form sent to Tradier.
    const nb::tuple expirations = exposure::option_expirations(state, args[1]);
    const nb::object expiration = expirations[0], tradier_exp = expirations[1];
    vk::log::info("[drestavine] Symbol: {}, Expiration: {} (Tradier: {})", symbol, expiration, tradier_exp);

    const std::string not_found = "Could not find contract for " + vk::str(symbol);
    const nb::object contract = helper("contractForName")(symbol);
    if (!vk::truthy(contract)) co_return product::error_answer(not_found);
    const nb::object qualified = co_await state.attr("qualify")(contract);
    // The emptiness test has to come first, since indexing an empty result would raise instead of
    // giving the error answer.
    if (!vk::truthy(qualified) || !product::is_qualified(qualified[0]))
        co_return product::error_answer(not_found);

    const nb::object key = helper("lookupKey")(qualified[0]);
    const nb::object underlying_price = last_price(state.attr("quoteState").attr("get")(key, nb::none()));
    if (!underlying_price.is_none()) {
        vk::log::info("[drestavine] Underlying price: ${:.2f}", underlying_price);
    }

    // Tradier is asked without a leading slash, so /ES becomes ES. The contract lookup above and
    // the answer's symbol keep the slash.
    const nb::object tradier_symbol = vk::truthy(symbol.attr("startswith")("/"))
                                          ? nb::object(symbol[nb::slice(nb::int_(1), nb::none(), nb::none())])
                                          : nb::object(symbol);
    const nb::object oi = co_await helper("getOptionChainOIFromTradier")(tradier_symbol, tradier_exp);
    if (!vk::truthy(oi)) {
        co_return product::error_answer(
            vk::format("Could not fetch OI data for {} {} from Tradier", tradier_symbol, tradier_exp));
    }
    const exposure::OpenInterest folded = exposure::fold_open_interest("drestavine", oi);
    const nb::dict &calls = folded.calls, &puts = folded.puts;
    const nb::list& strikes = folded.strikes;
    // This must come before the search below: losses.front() needs at least one strike, so strikes
    // may not be empty while calls or puts hold an entry.
    if (nb::len(calls) == 0 && nb::len(puts) == 0) {  // every count has yet to arrive
        co_return product::error_answer(
            vk::format("No max pain strike for {} {}: the open interest from Tradier has not arrived", symbol,
                       tradier_exp));
    }
    // Python's sum keeps whole counts as integers and gives 0 for an empty side.
    const nb::object total_call_oi = vk::builtin("sum")(calls.values());
    const nb::object total_put_oi = vk::builtin("sum")(puts.values());
    vk::log::info("[drestavine] Strikes: {} total, Call OI: {:,}, Put OI: {:,}", nb::len(strikes),
                  total_call_oi, total_put_oi);

    // Converted once up front, because loss_at walks both sides again for each strike.
    const std::vector<OpenInterest> call_oi = as_doubles(calls), put_oi = as_doubles(puts);
    std::vector<Loss> losses;
    for (nb::handle strike : strikes) losses.push_back(loss_at(strike, call_oi, put_oi));
    // The strict comparison below keeps the first of equal totals, which is the lowest strike only
    // while strikes come in ascending order. With totals 7000, 5000, 5000 the second strike wins.
    // The pointer aims into losses, so that vector must not grow from here on.
    const Loss* max_pain = &losses.front();  // the lowest strike of the smallest total
    for (const Loss& loss : losses) {
        if (loss.total < max_pain->total) max_pain = &loss;
    }
    vk::log::info("[drestavine] Max pain strike: ${:.2f} with min loss: ${:,.0f}", max_pain->strike,
                  max_pain->total);

    // Ranks pointers rather than moving the rows, which leaves max_pain valid. The stable sort
    // keeps strike order among equal totals, so the first row shown is the same strike as
    // max_pain.
    std::vector<const Loss*> ranked;
    for (const Loss& loss : losses) ranked.push_back(&loss);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Loss* a, const Loss* b) { return a->total < b->total; });
    nb::list top;
    // Fewer strikes than kRowsShown simply give fewer rows.
    for (size_t i = 0; i < std::min(kRowsShown, ranked.size()); ++i) top.append(loss_row(*ranked[i]));

    nb::dict answer = product::answer({{"symbol", symbol},
                                       {"expiration", expiration},
                                       {"tradier_expiration", tradier_exp},
                                       {"underlying_price", underlying_price},
                                       {"max_pain_strike", max_pain->strike},
                                       {"min_buyer_loss", nb::float_(max_pain->total)},
                                       {"total_call_oi", total_call_oi},
                                       {"total_put_oi", total_put_oi},
                                       {"num_strikes", nb::int_(nb::len(strikes))},
                                       {"top_strikes_by_loss", top}});
    exposure::add_missing_count(answer, folded);
    co_return answer;
}

}  // namespace

VK_MODULE(drestavine, m) {
    m.doc() = kModuleHelp;
    // Takes a free list of tokens, so run itself checks their number and answers with the usage
    // line.
    cmd::Command(m, "IOpDrestavine", {"drestavine"}).doc(kHelp).gateway().arg("*args").run(&run);
}
