// Range oscillators: where a close lies between the highest high and the lowest low of a
// trailing window. Extremes are scanned oldest first, replaced only by a strictly greater
// (or less) value.
#include <vector>

#include "velkor/formulas/indicators/common.hpp"

namespace velkor::indicators {
namespace {

struct Range {
    double highest;
    double lowest;
};

Range range_of(const std::vector<Hlc>& bars, std::size_t first, std::size_t count) {
    Range r{bars[first].high, bars[first].low};
    for (std::size_t i = first + 1; i < first + count; ++i) {
        if (bars[i].high > r.highest) r.highest = bars[i].high;
        if (bars[i].low < r.lowest) r.lowest = bars[i].low;
    }
    return r;
}

nb::object no_kdj() {
    return result(
        {{keys.k, nb::none()}, {keys.d, nb::none()}, {keys.j, nb::none()}, {keys.value, nb::none()}});
}

}  // namespace

nb::object kdj(const nb::list& bars, long long period, long long k_smooth, long long d_smooth) {
    const long long n = static_cast<Py_ssize_t>(bars.size());
    if (n < period) return no_kdj();
    const long long raw_values = n - period + 1;
    if (raw_values < k_smooth) return no_kdj();
    if (raw_values - k_smooth + 1 < d_smooth) return no_kdj();

    // Only the last d_smooth K values reach the result, and they rest on the last
    // k_smooth + d_smooth - 1 raw stochastic values: read just the bars of their windows.
    const long long needed = k_smooth + d_smooth - 1;
    const long long first_bar = raw_values - needed;
    const std::vector<Hlc> hlc = read_hlc(bars, first_bar, n);
    std::vector<double> rsv;
    rsv.reserve(static_cast<std::size_t>(needed));
    for (long long w = 0; w < needed; ++w) {
        const auto start = static_cast<std::size_t>(w);
        const Range r = range_of(hlc, start, static_cast<std::size_t>(period));
        const double close = hlc[start + static_cast<std::size_t>(period) - 1].close;
        rsv.push_back(r.highest == r.lowest ? 50.0 : ((close - r.lowest) / (r.highest - r.lowest)) * 100.0);
    }
    std::vector<double> k_values;
    k_values.reserve(static_cast<std::size_t>(d_smooth));
    for (long long m = k_smooth - 1; m < needed; ++m) {
        const auto end = rsv.begin() + m + 1;
        k_values.push_back(mean_of(end - k_smooth, end, k_smooth));
    }
    const double k = k_values.back();
    const double d = mean_of(k_values.begin(), k_values.end(), d_smooth);
    const double j = (3.0 * k) - (2.0 * d);
    return result({{keys.k, number(k)}, {keys.d, number(d)}, {keys.j, number(j)}, {keys.value, number(k)}});
}

nb::object wr(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period) return result({{keys.value, nb::none()}});
    Range r{0.0, 0.0};
    double close = 0.0;
    bool first = true;
    each_hlc(bars, n - period, n, [&](const Hlc& bar) {
        if (first) {
            r = Range{bar.high, bar.low};
            first = false;
        } else {
            if (bar.high > r.highest) r.highest = bar.high;
            if (bar.low < r.lowest) r.lowest = bar.low;
        }
        close = bar.close;
    });
    // At the highest high this is 0.0 * -100.0: negative zero.
    const double oscillator =
        r.highest == r.lowest ? -50.0 : ((r.highest - close) / (r.highest - r.lowest)) * -100.0;
    return result({{keys.value, number(oscillator)}});
}

}  // namespace velkor::indicators
