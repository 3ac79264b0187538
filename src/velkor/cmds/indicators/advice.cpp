// The `advice` command: a quick reading of market strength from quotes the terminal streams:
// the SPX at-the-money straddle legs' bids against their VWAP, VIX against its VWAP, and
// moving-average and quote-flow scores of the /RTY, /ES and /NQ futures, all written to the log.
//
// The straddle is added by running `straddle SPX`, whose answer names the quotes it added; the
// legs are read from those quotes (an option quote, or the legs of a spread quote, added to the
// table when missing). Without legs both SPX figures read zero. Everything else it reads must be
// there: a missing VIX or futures quote ends the run naming the quote to add (and a zero VIX VWAP,
// a future that cannot be scored, with their own error), which reaches the caller; a run that
// completes answers nothing, its findings being the log.
#include <cmath>
#include <string>

#include <velkor/cmds/indicators/exposure.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using exposure::helper;

constexpr const char* kHelp = R"(Generate a market strength score based on active data metrics.

Usage:
    advice [symbol ...]

Returns:
    Dictionary with market strength metrics including:
    - VWAP distances for calls and puts
    - VIX analysis
    - EMA crossovers for RTY, ES, NQ
    - Long/short signals

Examples:
    # Run advice with defaults
    advice

    # Run advice for specific symbols
    advice SPX SPY)";

constexpr const char* kFutures = "/RTY /ES /NQ";

// ---------------------------------------------------------------------------- scores

nb::object ema_of(nb::handle entry, long duration) {
    const nb::object value = entry.attr("ema")[nb::int_(duration)];
    if (value.is_none()) vk::raise(PyExc_KeyError, "no {} s average yet", duration);
    return value;
}

double ema_check(nb::handle entry, long fast, long slow) {
    const double a = vk::float_or_nan(ema_of(entry, fast)), b = vk::float_or_nan(ema_of(entry, slow));
    if (b == 0.0) vk::raise(PyExc_ZeroDivisionError, "the {} s average is zero", slow);
    return nb::cast<double>(vk::builtin("round")(nb::float_(100.0 * (a - b) / b), 2));
}

nb::dict ticker_scores(nb::handle entry) {
    const double medium = ema_check(entry, 120, 300);
    const double long_ = ema_check(entry, 300, 1800);
    nb::object vwap_score = nb::none();
    const nb::object current = entry.attr("current");
    if (!current.is_none() && vk::float_or_nan(current) != 0.0) {
        const double vwap = vk::float_or_nan(entry.attr("vwap"));
        if (vwap == 0.0) vk::raise(PyExc_ZeroDivisionError, "the VWAP is zero");
        vwap_score = nb::float_((vk::float_or_nan(current) - vwap) / vwap);
    }
    const nb::list durations = nb::borrow<nb::list>(vk::builtin("list")(entry.attr("ema").attr("durations")));
    if (nb::len(durations) < 3) vk::raise(PyExc_ValueError, "fewer than three averages");
    nb::list inner;
    for (size_t i = 1; i + 1 < nb::len(durations); ++i) inner.append(entry.attr("ema")[durations[i]]);
    const double mid = (vk::float_or_nan(vk::attr_path<"statistics.median">()(inner)) +
                        vk::float_or_nan(vk::attr_path<"statistics.fmean">()(inner))) /
                       2.0;
    const double first = vk::float_or_nan(inner[0]), last = vk::float_or_nan(inner[nb::len(inner) - 1]);
    return product::answer({{"vwap", vwap_score},
                            {"medium", nb::float_(medium)},
                            {"long", nb::float_(long_)},
                            {"butt", nb::bool_(mid <= first && mid <= last)},
                            {"crown", nb::bool_(mid >= first && mid >= last)},
                            {"buttscore", nb::float_(((first - mid) + (last - mid)) / 2.0)},
                            {"crownscore", nb::float_(((mid - first) + (mid - last)) / 2.0)},
                            {"quoteflow", entry.attr("quoteflow").attr("analyze")()}});
}

// ---------------------------------------------------------------------------- straddle legs

bool is_option(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Option">()) ||
           nb::str(vk::builtin("getattr")(contract, "secType", "")).equal(nb::str("OPT"));
}

// The option contracts behind the quotes the straddle added, in the answer's order.
nb::list leg_contracts(nb::handle state, nb::handle added) {
    nb::list legs;
    const nb::object quotes = state.attr("quoteState");
    for (nb::handle name : added) {
        const nb::object entry = quotes.attr("get")(name);
        if (entry.is_none()) continue;
        const nb::object contract = entry.attr("contract");
        if (is_option(contract)) {
            legs.append(contract);
            continue;
        }
        for (nb::handle leg : vk::builtin("getattr")(contract, "comboLegs", nb::list())) {
            const nb::object found = state.attr("conIdCache").attr("get")(leg.attr("conId"));
            if (!found.is_none() && is_option(found)) legs.append(found);
        }
    }
    return legs;
}

void log_leg_distances(const nb::list& entries) {
    double call = 0.0, put = 0.0;
    try {
        for (nb::handle entry : entries) {
            const nb::object right = entry.attr("contract").attr("right");
            const double bid = vk::float_or_nan(entry.attr("bid")),
                         vwap = vk::float_or_nan(entry.attr("vwap"));
            if (vwap == 0.0) vk::raise(PyExc_ZeroDivisionError, "VWAP is zero");
            if (right.equal(nb::str("C"))) call = (bid - vwap) / vwap;
            if (right.equal(nb::str("P"))) put = (bid - vwap) / vwap;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::warning("SPX Strikes VWAP not populated yet... try again soon.");
        return;
    }
    vk::log::info("SPX Call VWAP: {:,.2f} %", call * 100.0);
    vk::log::info("SPX Put VWAP: {:,.2f} %", put * 100.0);
}

// ---------------------------------------------------------------------------- the run

// The quote entry under `key`; a key the table lacks ends the run, naming the quote to add.
nb::object entry_of(nb::handle quotes, nb::handle key) {
    const nb::object entry = quotes.attr("get")(key);
    // The quote the report reads is the trader's to add: said as that, naming it.
    if (entry.is_none()) vk::raise(PyExc_LookupError, "advice needs {} in the quote table: add {}", key, key);
    return entry;
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object quotes = state.attr("quoteState");
    const nb::object added = co_await self.attr("runoplive")("straddle", "SPX");
    nb::object names = nb::list();
    if (nb::isinstance<nb::dict>(added)) {
        if (vk::contains(added, nb::str("error")))
            vk::log::warning("The SPX straddle could not be added: {}", added["error"]);
        names = added.attr("get")("added", nb::list());
    } else if (!nb::isinstance<nb::list>(added)) {
        vk::raise(PyExc_ValueError, "straddle SPX answered {}, not the quotes it added", nb::repr(added));
    } else {
        names = added;
    }
    const nb::object lookup_key = helper("lookupKey");
    const nb::list legs = leg_contracts(state, names);
    nb::list missing_names;
    for (nb::handle leg : legs) {
        if (!vk::contains(quotes, lookup_key(leg))) missing_names.append(state.attr("nameForContract")(leg));
    }
    if (nb::len(missing_names) > 0) {
        // The legs' own quotes carry their bid and VWAP; the spread quote does not.
        co_await self.attr("runoplive")("add", nb::str(" ").attr("join")(missing_names));
    }
    nb::list tickers;
    for (nb::handle leg : legs) {
        const nb::object entry = quotes.attr("get")(lookup_key(leg));
        if (!entry.is_none()) tickers.append(entry);
    }
    if (nb::len(tickers) == 0)
        vk::log::warning("No SPX straddle legs found among the quotes the straddle added: {}", added);
    log_leg_distances(tickers);

    const nb::object vix = entry_of(quotes, nb::str("VIX"));
    const double vix_vwap = vk::float_or_nan(vix.attr("vwap"));
    if (vix_vwap == 0.0) vk::raise(PyExc_ZeroDivisionError, "the VIX VWAP is zero: no trades counted yet");
    vk::log::info("VIX vwap: {:,.2f} %", (vk::float_or_nan(vix.attr("last")) - vix_vwap) / vix_vwap * 100.0);

    nb::list contracts;
    for (nb::handle word : nb::str(kFutures).attr("split")())
        contracts.append(helper("contractForName")(word));
    const nb::list futures =
        nb::borrow<nb::list>(vk::builtin("list")(co_await state.attr("qualify")(*contracts)));
    if (nb::len(futures) != 3)
        vk::raise(PyExc_ValueError, "{} qualified to {} contracts, not 3", kFutures, nb::len(futures));
    nb::list entries;
    for (nb::handle future : futures) {
        if (future.is_none())
            vk::raise(PyExc_ValueError, "could not qualify the futures {}: {}", kFutures, futures);
        entries.append(entry_of(quotes, lookup_key(future)));  // the futures must be quoted already
    }
    nb::dict stats;
    for (size_t i = 0; i < 3; ++i) stats[futures[i].attr("localSymbol")] = ticker_scores(entries[i]);
    vk::log::info("Result: {}", vk::attr_path<"prettyprinter.pformat">()(stats));
    co_return nb::none();
}

}  // namespace

VK_MODULE(advice, m) {
    cmd::Command(m, "IOpAdviceMode", {"advice"})
        .help(kHelp)
        .arg("*symbols", {.desc = "Run stats for specific symbol(s) plus default futures",
                          .shown_as = "symbol",
                          .help = "Optional symbols to run stats for (defaults to include default futures)"})
        .run(&run);
}
