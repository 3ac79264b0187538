// Close-counting formulas: on-balance totals from the sign of each change, and the
// nine-bar setup count against the close four bars earlier.
#include <algorithm>
#include <vector>

#include "velkor/formulas/indicators/common.hpp"

namespace velkor::indicators {
namespace {

constexpr double kObvStep = 100000.0;  // bars carry no volume: each move counts one fixed step
constexpr std::size_t kLookBack = 4;
constexpr long kCountLimit = 9;

nb::dict series_entry(long count, nb::handle direction) {
    return result({{keys.count, nb::int_(count)}, {keys.direction, nb::borrow(direction)}});
}

}  // namespace

nb::object obv(PyObject* bars) {
    const Py_ssize_t n = PyList_GET_SIZE(bars);
    // A single bar is only a reference for a second one: nothing to read.
    const std::vector<double> closes = n > 1 ? read_closes(bars, 0, n) : std::vector<double>{};
    double total = 0.0;
    for (std::size_t i = 1; i < closes.size(); ++i) {
        const double change = closes[i] - closes[i - 1];
        if (change > 0) {
            total += kObvStep;
        } else if (change < 0) {
            total -= kObvStep;
        }
    }
    return result({{keys.value, number(total)}});
}

nb::object td9(PyObject* bars) {
    const Py_ssize_t n = PyList_GET_SIZE(bars);
    nb::list series;
    long buy = 0;
    long sell = 0;
    if (n > static_cast<Py_ssize_t>(kLookBack)) {
        const std::vector<double> closes = read_closes(bars, 0, n);
        for (std::size_t i = kLookBack; i < closes.size(); ++i) {
            const double now = closes[i];
            const double then = closes[i - kLookBack];
            if (now < then) {
                buy = std::min(buy + 1, kCountLimit);
                sell = 0;
            } else if (now > then) {
                sell = std::min(sell + 1, kCountLimit);
                buy = 0;
            } else {  // equal, or not a number
                buy = 0;
                sell = 0;
            }
            if (buy > 0) {
                series.append(series_entry(buy, keys.buy));
            } else if (sell > 0) {
                series.append(series_entry(sell, keys.sell));
            }
        }
    }
    const nb::object direction = buy > 0    ? nb::borrow(keys.buy)
                                 : sell > 0 ? nb::borrow(keys.sell)
                                            : nb::none();
    const long count = buy > 0 ? buy : sell;
    return result({{keys.value, nb::int_(count)},
                   {keys.direction, direction},
                   {keys.completed, nb::bool_(count == kCountLimit)},
                   {keys.series, series}});
}

}  // namespace velkor::indicators
