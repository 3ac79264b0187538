// Wilder-smoothed formulas over the whole list: the relative strength index and the average
// true range. The first bar gives only its close, as the reference for the second.
#include <cmath>

#include "velkor/formulas/indicators/common.hpp"

namespace velkor::indicators {
namespace {

// Wilder's average: the mean of the first `period` values, then (A * (p - 1) + x) / p.
class WilderAverage {
  public:
    explicit WilderAverage(long long period) : period_(period), p_(static_cast<double>(period)) {}

    void operator()(double x) {
        if (seen_ < period_) {
            seed_.add(x);
            if (++seen_ == period_) value_ = seed_.value() / p_;
        } else {
            value_ = (value_ * (p_ - 1.0) + x) / p_;
        }
    }
    double value() const { return value_; }

  private:
    long long period_;
    double p_;
    long long seen_ = 0;
    CompensatedSum seed_;
    double value_ = 0.0;
};

// The gains and losses of each close's change, smoothed; the first close is only the reference.
struct RelativeStrength {
    WilderAverage gain;
    WilderAverage loss;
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
struct TrueRange {
    WilderAverage average;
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

}  // namespace

nb::object rsi(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const RelativeStrength s =
        each_close(bars, 0, n, RelativeStrength{WilderAverage(period), WilderAverage(period)});
    const WilderAverage& gain = s.gain;
    const WilderAverage& loss = s.loss;
    if (loss.value() == 0.0) return result({{keys.value, number(100.0)}});
    const double rs = gain.value() / loss.value();
    return result({{keys.value, number(100.0 - 100.0 / (1.0 + rs))}});
}

nb::object atr(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const TrueRange t = each_hlc(bars, 0, n, TrueRange{WilderAverage(period)});
    return result({{keys.value, number(t.average.value())}});
}

}  // namespace velkor::indicators
