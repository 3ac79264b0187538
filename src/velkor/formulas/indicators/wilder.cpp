// Wilder-smoothed formulas over the whole list: the relative strength index and the average
// true range. The first bar gives only its close, as the reference for the second.
#include <cmath>

#include "velkor/formulas/indicators/common.hpp"

namespace velkor::indicators {
namespace {

// Wilder's step, (A * (p - 1) + x) / p, each operation rounded as written.
struct Divided {
    double p;
    double less_one;

    explicit Divided(long long period) : p(static_cast<double>(period)), less_one(p - 1.0) {}
    double operator()(double a, double x) const { return (a * less_one + x) / p; }
};

// The same step, to the same double, without the division that is most of a step's time on the
// chain (used only where fused multiply-adds run in hardware).
//
// y / p is correctly rounded. For an integer p it never lies nearer a rounding boundary than
// 2^-54 / p of itself: a boundary m has 54 significant bits and y 53, so y - p * m is at least
// the unit of the coarser of the two. 1/p in two parts (hi + lo, to about 2^-106) applied by a
// fused multiply-add lands within 2^-103 of y / p, on the same side of every boundary, so it
// rounds to the same double. lo's share moves the result by only 2^-53 of itself, so it may be
// rough: it is formed from A and x beside the chain's own product and sum, not after them.
// The bound needs A and x non-negative (no cancellation in that share), y normal, and p below
// 2^32; every other step divides.
struct Reciprocal {
    Divided divided;
    double hi;
    double lo;
    double less_one_lo;
    bool usable;

    explicit Reciprocal(long long period)
        : divided(period),
          hi(1.0 / divided.p),
          lo(__builtin_fma(-hi, divided.p, 1.0) / divided.p),
          less_one_lo(divided.less_one * lo),
          usable(period < (1LL << 32)) {}

    double operator()(double a, double x) const {
        const double y = a * divided.less_one + x;
        if (a >= 0.0 && x >= 0.0 && y >= 0x1p-900 && y <= 0x1p1000 && usable) [[likely]]
            return __builtin_fma(y, hi, __builtin_fma(a, less_one_lo, x * lo));
        return y / divided.p;
    }
};

// Wilder's average: the mean of the first `period` values, then a step for each later one.
template <typename Step>
class WilderAverage {
  public:
    explicit WilderAverage(long long period) : period_(period), step_(period) {}

    void operator()(double x) {
        if (seen_ < period_) {
            seed_.add(x);
            if (++seen_ == period_) value_ = seed_.value() / static_cast<double>(period_);
        } else {
            value_ = step_(value_, x);
        }
    }
    double value() const { return value_; }

  private:
    long long period_;
    Step step_;
    long long seen_ = 0;
    CompensatedSum seed_;
    double value_ = 0.0;
};

// The gains and losses of each close's change, smoothed; the first close is only the reference.
template <typename Step>
struct RelativeStrength {
    WilderAverage<Step> gain;
    WilderAverage<Step> loss;
    CloseChanges changes;

    void operator()(double close) {
        double change = 0.0;
        if (!changes.next(close, change)) return;
        // A change that is not a number is neither gain nor loss.
        gain(change > 0 ? change : 0.0);
        loss(change < 0 ? -change : 0.0);
    }
};

// The true range of each bar after the first, smoothed.
template <typename Step>
struct TrueRange {
    WilderAverage<Step> average;
    double previous_close = 0.0;
    bool first = true;

    void operator()(const Hlc& bar) {
        if (first) {
            previous_close = bar.close;
            first = false;
            return;
        }
        // The largest candidate; on a tie (or a NaN) the earlier one stays.
        double range = bar.high - bar.low;
        const double from_high = std::fabs(bar.high - previous_close);
        if (from_high > range) range = from_high;
        const double from_low = std::fabs(bar.low - previous_close);
        if (from_low > range) range = from_low;
        previous_close = bar.close;
        average(range);
    }
};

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
[[gnu::target("fma"), gnu::flatten]] Strength strength_fused(const nb::list& bars, long long period) {
    return strength_with<Reciprocal>(bars, period);
}

[[gnu::target("fma"), gnu::flatten]] double true_range_fused(const nb::list& bars, long long period) {
    return true_range_with<Reciprocal>(bars, period);
}

}  // namespace

nb::object rsi(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const Strength s =
        fused_multiply_add() ? strength_fused(bars, period) : strength_with<Divided>(bars, period);
    if (s.loss == 0.0) return result({{keys.value, number(100.0)}});
    const double rs = s.gain / s.loss;
    return result({{keys.value, number(100.0 - 100.0 / (1.0 + rs))}});
}

nb::object atr(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const double average =
        fused_multiply_add() ? true_range_fused(bars, period) : true_range_with<Divided>(bars, period);
    return result({{keys.value, number(average)}});
}

}  // namespace velkor::indicators
