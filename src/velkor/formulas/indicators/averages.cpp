// Moving averages of closes: simple, exponential, and MACD built on the exponential one
// (recursions.hpp).
#include <vector>

#include "velkor/formulas/indicators/common.hpp"
#include "velkor/formulas/indicators/recursions.hpp"

namespace velkor::indicators {
namespace {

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
