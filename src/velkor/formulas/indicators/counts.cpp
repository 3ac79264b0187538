// Close-counting formulas: on-balance totals from the sign of each change, and the
// nine-bar setup count against the close four bars earlier.
#include <algorithm>
#include <utility>
#include <vector>

#include "velkor/formulas/indicators/common.hpp"

#include <vk/py.hpp>

namespace velkor::indicators {
namespace {

constexpr double kObvStep = 100000.0;  // bars carry no volume: each move counts one fixed step
constexpr std::size_t kLookBack = 4;
constexpr long kCountLimit = 9;

// The entries {"count": n, "direction": side}: one template per count and side, copied for
// each counted bar (a copy of a small dict of text keys is a block copy).
struct EntryTemplates {
    nb::handle buy[kCountLimit + 1];
    nb::handle sell[kCountLimit + 1];
};

const EntryTemplates& entry_templates() {
    static const EntryTemplates templates = [] {
        EntryTemplates t{};
        for (long count = 1; count <= kCountLimit; ++count) {
            t.buy[count] =
                result({{keys.count, nb::int_(count)}, {keys.direction, nb::borrow(keys.buy)}}).release();
            t.sell[count] =
                result({{keys.count, nb::int_(count)}, {keys.direction, nb::borrow(keys.sell)}}).release();
        }
        return t;
    }();
    return templates;
}

// The on-balance total of each close's change; the first close is only the reference.
struct OnBalance {
    CloseChanges changes;
    double total = 0.0;

    void operator()(double close) {
        double change = 0.0;
        if (!changes.next(close, change)) return;
        // +1, -1 or 0 steps (a NaN change is neither), without a branch on the sign: the
        // totals are whole multiples of the step, so adding 0.0 changes nothing.
        total += kObvStep * static_cast<double>((change > 0) - (change < 0));
    }
};

}  // namespace

nb::object obv(const nb::list& bars) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    // A single bar is only a reference for a second one: nothing to read.
    const double total = n > 1 ? each_close(bars, 0, n, OnBalance{}).total : 0.0;
    return result({{keys.value, number(total)}});
}

nb::object td9(const nb::list& bars) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    // Counts first (signed: buy below zero, sell above), then the entries, so that reading the
    // bars runs no Python code of ours in between.
    std::vector<signed char> counts;
    long buy = 0;
    long sell = 0;
    if (n > static_cast<Py_ssize_t>(kLookBack)) {
        const std::vector<double> closes = read_closes(bars, 0, n);
        counts.reserve(closes.size());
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
                counts.push_back(static_cast<signed char>(-buy));
            } else if (sell > 0) {
                counts.push_back(static_cast<signed char>(sell));
            }
        }
    }
    const EntryTemplates& templates = entry_templates();
    vk::ListBuilder entries(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const signed char c = counts[i];
        entries.set(i, vk::dict_copy(c < 0 ? templates.buy[-c] : templates.sell[c]));
    }
    const nb::list series = std::move(entries).take();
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
