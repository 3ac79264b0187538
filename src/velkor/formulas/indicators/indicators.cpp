// velkor.formulas.indicators: the built-in indicator formulas, registered by name at import.
//
// Each formula maps a list of bars (oldest first) to a new result dict; too few bars give the
// formula's short result, never an error. Registered callables take the bars alone.
#include <vk/vk.hpp>

#include "velkor/formulas/indicators/common.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::indicators {
namespace {

// ---- the formula functions, with their argument rules ------------------------------------

nb::object py_sma(nb::handle bars, nb::handle period) {
    // The list is checked in a statement of its own, so a call wrong in both arguments is reported
    // for `bars`. The name passed along is the one the error message shows.
    const nb::list list = bars_argument(bars, "_sma");
    return sma(list, period_argument(period, "_sma", "period"));
}

nb::object py_ema(nb::handle bars, nb::handle period) {
    const nb::list list = bars_argument(bars, "_ema");
    return ema(list, period_argument(period, "_ema", "period"));
}

nb::object py_rsi(nb::handle bars, nb::handle period) {
    const nb::list list = bars_argument(bars, "_rsi");
    return rsi(list, period_argument(period, "_rsi", "period"));
}

nb::object py_atr(nb::handle bars, nb::handle period) {
    const nb::list list = bars_argument(bars, "_atr");
    return atr(list, period_argument(period, "_atr", "period"));
}

nb::object py_macd(nb::handle bars, nb::handle fast, nb::handle slow, nb::handle signal) {
    const nb::list list = bars_argument(bars, "_macd");
    // Each parameter is read in its own statement, so errors come in the order fast, slow, signal.
    // The comparison below works on the converted values: 12.9 and 12 both count as 12.
    const long long f = period_argument(fast, "_macd", "fast");
    const long long s = period_argument(slow, "_macd", "slow");
    const long long g = period_argument(signal, "_macd", "signal");
    // The MACD series pairs the two averages bar by bar from bar `slow` on.
    if (f > s)
        vk::raise(PyExc_ValueError, "_macd() argument 'fast' ({}) must not exceed 'slow' ({})", fast, slow);
    // `f` is at most `s` here, so the formula's single length test against `slow` covers the fast
    // average too. Equal periods are accepted.
    return macd(list, f, s, g);
}

nb::object py_bb(nb::handle bars, nb::handle period, nb::handle stddev) {
    const nb::list list = bars_argument(bars, "_bb");
    // Read ahead of the call so that a bad period is reported before a bad `stddev`; C++ does not
    // fix the order in which the arguments of one call are evaluated.
    const long long p = period_argument(period, "_bb", "period");
    return bb(list, p, vk::expect_double(stddev, "_bb", "stddev"));
}

nb::object py_kdj(nb::handle bars, nb::handle period, nb::handle k_smooth, nb::handle d_smooth) {
    const nb::list list = bars_argument(bars, "_kdj");
    // Two of the three parameters are read before the call for the same fixed order of errors;
    // only the check of `d_smooth` is left inside the argument list.
    const long long p = period_argument(period, "_kdj", "period");
    const long long k = period_argument(k_smooth, "_kdj", "k_smooth");
    return kdj(list, p, k, period_argument(d_smooth, "_kdj", "d_smooth"));
}

nb::object py_wr(nb::handle bars, nb::handle period) {
    const nb::list list = bars_argument(bars, "_wr");
    return wr(list, period_argument(period, "_wr", "period"));
}

nb::object py_cci(nb::handle bars, nb::handle period) {
    const nb::list list = bars_argument(bars, "_cci");
    return cci(list, period_argument(period, "_cci", "period"));
}

nb::object py_obv(nb::handle bars) {
    // The temporary list reference lives until `obv` returns, which keeps the list alive while it
    // is read.
    return obv(bars_argument(bars, "_obv"));
}

nb::object py_td9(nb::handle bars) {
    return td9(bars_argument(bars, "_td9"));
}

// ---- registration ----------------------------------------------------------------------------

// A registered callable: the bars alone, the rest bound (as `lambda bars: _sma(bars, 20)`).
// Not scoped to the module: scoped functions of one name would chain as overloads.
template <typename Body>
nb::object bound(Body body) {
    // `none()` lets None through the binding's argument matching, so that bars_argument refuses it
    // with its own TypeError. The function object keeps its own copy of `body`, which must
    // therefore not capture locals by reference.
    return nb::cpp_function(body, nb::name("<lambda>"), "bars"_a.none());
}

// Goes through the registry's Python method, so its checks of name and callable apply. A name
// already present gets the new callable but keeps its place.
void register_formula(nb::handle registry, const char* name, nb::handle formula) {
    registry.attr("register")(name, formula);
}

}  // namespace
}  // namespace velkor::indicators

// Runs at import: fetch the registry, fill the shared keys, then define and register formula by
// formula. The sequence of the register calls becomes the order of new names in the registry, so
// moving a block changes the order in which the formulas are evaluated.
VK_MODULE(indicators, m) {
    namespace vi = velkor::indicators;
    m.doc() = "The built-in indicator formulas, registered by name in velkor.formulas.registry at import.";
    // `velkor.formulas` must already have its `registry` attribute when this module loads;
    // otherwise the lookup raises and the import fails.
    const nb::object registry = vk::import("velkor.formulas").attr("registry");
    // Placed before the first registration, so a failure here leaves the registry without formulas
    // that depend on unset keys.
    vi::init_keys();

    // Each function is defined, then the names using it registered, in this order.
    m.def("_sma", &vi::py_sma, "bars"_a.none(), "period"_a.none(),
          "Simple moving average of the last `period` closes.");
    // The fixed period passes through the same wrapper as a direct call. With 19 bars SMA_20 gives
    // None as its value, with 20 or more the mean of the last 20 closes.
    vi::register_formula(registry, "SMA_20",
                         vi::bound([](nb::handle b) { return vi::py_sma(b, nb::int_(20)); }));
    vi::register_formula(registry, "SMA_50",
                         vi::bound([](nb::handle b) { return vi::py_sma(b, nb::int_(50)); }));
    vi::register_formula(registry, "SMA_200",
                         vi::bound([](nb::handle b) { return vi::py_sma(b, nb::int_(200)); }));

    m.def("_ema", &vi::py_ema, "bars"_a.none(), "period"_a.none(),
          "Exponential moving average of the closes at the last bar, seeded with the mean of the\n"
          "first `period` closes.");
    // The average runs from the first bar given, not over a window of 12, so the same recent bars
    // with a longer history before them can give a different value.
    vi::register_formula(registry, "EMA_12",
                         vi::bound([](nb::handle b) { return vi::py_ema(b, nb::int_(12)); }));
    vi::register_formula(registry, "EMA_26",
                         vi::bound([](nb::handle b) { return vi::py_ema(b, nb::int_(26)); }));

    m.def("_rsi", &vi::py_rsi, "bars"_a.none(), "period"_a.none(),
          "Wilder's Relative Strength Index on close.");
    vi::register_formula(registry, "RSI_14",
                         vi::bound([](nb::handle b) { return vi::py_rsi(b, nb::int_(14)); }));
    vi::register_formula(registry, "RSI_7",
                         vi::bound([](nb::handle b) { return vi::py_rsi(b, nb::int_(7)); }));

    m.def("_atr", &vi::py_atr, "bars"_a.none(), "period"_a.none(),
          "Average True Range on OHLC. Uses Wilder's smoothing.");
    vi::register_formula(registry, "ATR_14",
                         vi::bound([](nb::handle b) { return vi::py_atr(b, nb::int_(14)); }));

    m.def("_macd", &vi::py_macd, "bars"_a.none(), "fast"_a.none(), "slow"_a.none(), "signal"_a.none(),
          "MACD line (fast minus slow exponential average), its signal line and the histogram.");
    // The numbers follow the order fast, slow, signal. Below 26 bars all entries are None; from 26
    // on the line is a number, while signal and histogram stay None until the signal average is
    // ready.
    vi::register_formula(registry, "MACD_12_26_9", vi::bound([](nb::handle b) {
                             return vi::py_macd(b, nb::int_(12), nb::int_(26), nb::int_(9));
                         }));

    m.def("_bb", &vi::py_bb, "bars"_a.none(), "period"_a.none(), "stddev"_a.none(),
          "Bollinger bands of the last `period` closes: the mean, bands `stddev` population\n"
          "deviations away, and the band width relative to the mean.");
    // The period is the 20 and the band width factor the 2.0; the middle band comes back under the
    // key `value`.
    vi::register_formula(registry, "BB_20_2",
                         vi::bound([](nb::handle b) { return vi::py_bb(b, nb::int_(20), nb::float_(2.0)); }));

    m.def("_kdj", &vi::py_kdj, "bars"_a.none(), "period"_a.none(), "k_smooth"_a.none(), "d_smooth"_a.none(),
          "KDJ stochastic oscillator: K the mean of the last `k_smooth` raw stochastic values, D the\n"
          "mean of the last `d_smooth` K values, J = 3K - 2D.");
    vi::register_formula(registry, "KDJ_9_3_3", vi::bound([](nb::handle b) {
                             return vi::py_kdj(b, nb::int_(9), nb::int_(3), nb::int_(3));
                         }));

    m.def("_wr", &vi::py_wr, "bars"_a.none(), "period"_a.none(),
          "Williams %R: the last close within the range of the last `period` bars, 0 to -100.");
    vi::register_formula(registry, "WR_14",
                         vi::bound([](nb::handle b) { return vi::py_wr(b, nb::int_(14)); }));

    m.def("_cci", &vi::py_cci, "bars"_a.none(), "period"_a.none(),
          "Commodity channel index of the typical prices of the last `period` bars.");
    vi::register_formula(registry, "CCI_20",
                         vi::bound([](nb::handle b) { return vi::py_cci(b, nb::int_(20)); }));

    m.def("_obv", &vi::py_obv, "bars"_a.none(), "On-Balance Volume using close price changes as proxy.");
    // `_obv` already takes the bars alone, so the module function itself is registered without a
    // wrapper. It is read back from the module and must be defined first.
    vi::register_formula(registry, "OBV", m.attr("_obv"));

    m.def("_td9", &vi::py_td9, "bars"_a.none(),
          "TD Sequential setup count: each close against the close four bars earlier, counted to nine.");
    vi::register_formula(registry, "TD9", m.attr("_td9"));
    // A second name for the same function object: both entries give equal results for the same
    // bars, and removing one leaves the other in place.
    vi::register_formula(registry, "TD_SEQ", m.attr("_td9"));
}
