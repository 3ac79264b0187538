// Moving averages of closes: simple, exponential, and MACD built on the exponential one
// (recursions.hpp).
#include <optional>
#include <span>
#include <vector>

#include "velkor/formulas/indicators/common.hpp"
#include "velkor/formulas/indicators/recursions.hpp"

namespace velkor::indicators {
namespace {

Py_ssize_t size(const nb::list& bars) {
    return static_cast<Py_ssize_t>(bars.size());
}

// ---- a long list in two chains (see Chains) -------------------------------------------------
// MACD stays one chain: its three averages already step side by side, and the reading of its
// bars, not one step's latency, is what holds it.

// Exponential's step in both lanes of a pair: each lane close * k + previous * (1 - k), both
// products first, as Exponential takes it.
class ExponentialPair {
  public:
    explicit ExponentialPair(long long period)
        : k_(_mm_set1_pd(2.0 / static_cast<double>(period + 1))),
          rest_(_mm_set1_pd(1.0 - 2.0 / static_cast<double>(period + 1))) {}
    double settling() const { return settling_steps(_mm_cvtsd_f64(rest_)); }
    __m128d operator()(__m128d previous, __m128d x) const {
        return _mm_add_pd(_mm_mul_pd(previous, rest_), _mm_mul_pd(x, k_));
    }

  private:
    __m128d k_;
    __m128d rest_;
};

double low(__m128d pair) {
    return _mm_cvtsd_f64(pair);
}

double high(__m128d pair) {
    return _mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair));
}

// The close of bar i, when it is a Bar still holding the floats it was made with.
class KnownCloses {
  public:
    explicit KnownCloses(const nb::list& bars) : items_(vk::list_items(bars)), layout_(bar_layout()) {}
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items_.size()); }
    bool operator()(Py_ssize_t i, double& close) const {
        const Bar* bar = native_bar(items_[i], layout_);
        return bar != nullptr && CloseReader::known(*bar, close);
    }

  private:
    std::span<PyObject* const> items_;
    const BarLayout& layout_;
};

// EMA: both chains' averages in the two lanes of one register, the first chain's low.
std::optional<double> ema_in_two_chains(const nb::list& bars, long long period) {
    const KnownCloses close_of(bars);
    const Py_ssize_t n = close_of.size();
    const ExponentialPair step(period);
    const std::optional<Chains> plan = chains_over(n, period, step.settling(), 2.0);
    if (!plan) return std::nullopt;
    Exponential seed(period);
    double close = 0.0;
    for (Py_ssize_t i = 0; i < plan->seeded; ++i) {
        if (!close_of(i, close)) return std::nullopt;
        seed(close);
    }
    __m128d averages = _mm_set1_pd(seed.value());
    double settled = seed.value();  // the second chain's average at the junction
    for (Py_ssize_t t = 0; plan->second_from + t < n; ++t) {
        if (t == plan->settling) settled = high(averages);
        double a = 0.0;
        double b = 0.0;
        if (!close_of(plan->seeded + t, a) || !close_of(plan->second_from + t, b)) [[unlikely]]
            return std::nullopt;
        averages = step(averages, _mm_set_pd(b, a));
    }
    const double second = high(averages);
    // The first chain alone from here, its closes in both lanes.
    for (Py_ssize_t i = plan->seeded + (n - plan->second_from); i < n; ++i) {
        if (i == plan->junction && same_bits(settled, low(averages))) return second;
        if (!close_of(i, close)) return std::nullopt;
        averages = step(averages, _mm_set1_pd(close));
    }
    return low(averages);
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
    if (const std::optional<double> chained = ema_in_two_chains(bars, period))
        return result({{keys.value, number(*chained)}});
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
