// Moving averages of closes: simple, exponential, and MACD built on the exponential one.
//
// Every exponential step is close * k + previous * (1 - k), both products first: the
// algebraically equal previous + k * (close - previous) differs in the last bits.
#include <vector>

#include "velkor/formulas/indicators/common.hpp"

namespace velkor::indicators {
namespace {

// An exponential average fed one value at a time (called with each): the first `period` values seed it with
// their mean, every later value takes one step.
class Exponential {
  public:
    explicit Exponential(long long period)
        : period_(period), k_(2.0 / static_cast<double>(period + 1)), rest_(1.0 - k_) {}

    void operator()(double x) {
        if (seen_ < period_) {
            seed_.add(x);
            if (++seen_ == period_) value_ = seed_.value() / static_cast<double>(period_);
        } else {
            value_ = x * k_ + value_ * rest_;
        }
    }
    bool ready() const { return seen_ == period_; }
    double value() const { return value_; }

  private:
    long long period_;
    double k_;
    double rest_;
    long long seen_ = 0;
    CompensatedSum seed_;
    double value_ = 0.0;
};

// The three averages of the MACD, fed together, held by value (see each_bar).
struct Macd {
    Exponential fast_average;
    Exponential slow_average;
    Exponential signal_line;
    double line = 0.0;

    void operator()(double close) {
        fast_average(close);
        slow_average(close);
        if (slow_average.ready()) {
            line = fast_average.value() - slow_average.value();
            signal_line(line);
        }
    }
};

Py_ssize_t size(const nb::list& bars) {
    return static_cast<Py_ssize_t>(bars.size());
}

}  // namespace

nb::object sma(const nb::list& bars, long long period) {
    const Py_ssize_t n = size(bars);
    if (n < period) return result({{keys.value, nb::none()}});
    CompensatedSum sum;
    each_close(bars, n - period, n, [&sum](double close) { sum.add(close); });
    return result({{keys.value, number(sum.value() / static_cast<double>(period))}});
}

nb::object ema(const nb::list& bars, long long period) {
    const Py_ssize_t n = size(bars);
    if (n < period) return result({{keys.value, nb::none()}});
    const Exponential e = each_close(bars, 0, n, Exponential(period));
    return result({{keys.value, number(e.value())}});
}

nb::object macd(const nb::list& bars, long long fast, long long slow, long long signal) {
    const Py_ssize_t n = size(bars);
    if (n < slow) {
        return result({{keys.macd, nb::none()},
                       {keys.signal, nb::none()},
                       {keys.histogram, nb::none()},
                       {keys.value, nb::none()}});
    }
    // Both averages advance bar by bar; from bar `slow` on their difference is the MACD series,
    // whose last element is the MACD line (the same operations as two separate averages).
    const Macd m = each_close(bars, 0, n, Macd{Exponential(fast), Exponential(slow), Exponential(signal)});
    const double line = m.line;
    const Exponential& signal_line = m.signal_line;
    if (!signal_line.ready()) {
        return result({{keys.macd, number(line)},
                       {keys.signal, nb::none()},
                       {keys.histogram, nb::none()},
                       {keys.value, number(line)}});
    }
    const double s = signal_line.value();
    return result({{keys.macd, number(line)},
                   {keys.signal, number(s)},
                   {keys.histogram, number(line - s)},
                   {keys.value, number(line)}});
}

}  // namespace velkor::indicators
