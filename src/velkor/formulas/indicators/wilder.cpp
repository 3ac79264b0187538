// Wilder-smoothed formulas over the whole list: the relative strength index and the average
// true range. The first bar gives only its close, as the reference for the second.
#include "velkor/formulas/indicators/common.hpp"
#include "velkor/formulas/indicators/recursions.hpp"

namespace velkor::indicators {
namespace {

struct Strength {
    double gain;
    double loss;
};

template <typename Step>
Strength strength_with(const nb::list& bars, long long period) {
    const auto s =
        each_close(bars, 0, static_cast<Py_ssize_t>(bars.size()),
                   RelativeStrength<Step>{WilderAverage<Step>(period), WilderAverage<Step>(period), {}});
    return Strength{s.gain.value(), s.loss.value()};
}

template <typename Step>
double true_range_with(const nb::list& bars, long long period) {
    const auto t =
        each_hlc(bars, 0, static_cast<Py_ssize_t>(bars.size()), TrueRange<Step>{WilderAverage<Step>(period)});
    return t.average.value();
}

// The loops built with fused multiply-adds in hardware (flatten: everything they call is built so).
// RSI's two averages step side by side (PairedStrength): the steps of two chains in the
// instructions of one, which the loop's throughput, not the chains' latency, held.
[[gnu::target("fma"), gnu::flatten]] Strength strength_fused(const nb::list& bars, long long period) {
    const PairedStrength s =
        each_close(bars, 0, static_cast<Py_ssize_t>(bars.size()), PairedStrength(period));
    return Strength{s.gain(), s.loss()};
}

[[gnu::target("fma"), gnu::flatten]] double true_range_fused(const nb::list& bars, long long period) {
    return true_range_with<Reciprocal>(bars, period);
}

}  // namespace

nb::object rsi(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const Strength s = fused_multiply_add() && period < kReciprocalPeriods
                           ? strength_fused(bars, period)
                           : strength_with<Divided>(bars, period);
    if (s.loss == 0.0) return result({{keys.value, number(100.0)}});
    const double rs = s.gain / s.loss;
    return result({{keys.value, number(100.0 - 100.0 / (1.0 + rs))}});
}

nb::object atr(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const double average = fused_multiply_add() && period < kReciprocalPeriods
                               ? true_range_fused(bars, period)
                               : true_range_with<Divided>(bars, period);
    return result({{keys.value, number(average)}});
}

}  // namespace velkor::indicators
