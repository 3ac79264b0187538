// Window formulas over the last `period` bars: Bollinger bands and the commodity channel index.
#include <cmath>
#include <vector>

#include "velkor/formulas/indicators/common.hpp"

namespace velkor::indicators {

// Answers each formula from the last `period` bars alone, in two passes: the window is collected
// into a vector and its mean taken, then the distances from that mean are summed. Too few bars
// give None under each key before a bar is read.
nb::object bb(const nb::list& bars, long long period, double stddev) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period) {
        return result({{keys.value, nb::none()},
                       {keys.upper, nb::none()},
                       {keys.lower, nb::none()},
                       {keys.bandwidth, nb::none()}});
    }
    const std::vector<double> window = read_closes(bars, n - period, n);
    const double mean = mean_of(window.begin(), window.end(), period);
    CompensatedSum squares;
    // For closes 1, 2, 3 and `stddev` 2 the mean is 2 and the squares sum to 2, so the offset is
    // sqrt(2/3) * 2, about 1.63.
    for (const double c : window) squares.add((c - mean) * (c - mean));
    // Population variance: divided by the period, not by period - 1.
    const double offset = std::sqrt(squares.value() / static_cast<double>(period)) * stddev;
    const double upper = mean + offset;
    const double lower = mean - offset;
    const double bandwidth = mean != 0.0 ? (upper - lower) / mean : 0.0;
    return result({{keys.value, number(mean)},
                   {keys.upper, number(upper)},
                   {keys.lower, number(lower)},
                   {keys.bandwidth, number(bandwidth)}});
}

nb::object cci(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period) return result({{keys.value, nb::none()}});
    std::vector<double> typical;
    // The length test above keeps this within the list's size, since `period` may be as large as
    // kLargestPeriod.
    typical.reserve(static_cast<std::size_t>(period));
    for (const Hlc& bar : read_hlc(bars, n - period, n))
        typical.push_back((bar.high + bar.low + bar.close) / 3.0);
    const double mean = mean_of(typical.begin(), typical.end(), period);
    CompensatedSum deviations;
    for (const double t : typical) deviations.add(std::fabs(t - mean));
    const double mean_deviation = deviations.value() / static_cast<double>(period);
    // No deviation gives 0.0, not a division by zero. Typical prices 1, 2, 3 give 1 / (0.015 *
    // 2/3), about 100.
    const double index = mean_deviation == 0.0 ? 0.0 : (typical.back() - mean) / (0.015 * mean_deviation);
    return result({{keys.value, number(index)}});
}

}  // namespace velkor::indicators
