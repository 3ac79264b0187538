// What every formula of velkor.formulas.indicators shares: the argument rules, reading bars
// into doubles, compensated sums and the result maps.
//
//   const nb::list list = bars_argument(bars, "_sma");
//   const long long p = period_argument(period, "_sma", "period");
//   const std::vector<double> closes = read_closes(list, n - p, n);
//   return result({{keys.value, number(sum_of(closes) / p)}});
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include <vk/py.hpp>

#include "velkor/frisolet/bar.hpp"

namespace velkor::indicators {
namespace nb = nanobind;

// ---- arguments ----------------------------------------------------------------------------

// `bars` must be a list: TypeError "<function>() argument 'bars' must be list, not tuple".
nb::list bars_argument(nb::handle bars, const char* function);

// An integer parameter: any number cut toward zero (20.7 -> 20), a non-number refused with a
// TypeError, a value below 1 with a ValueError naming the parameter. Very large values are
// clamped to kLargestPeriod, which is more bars than any list holds.
inline constexpr long long kLargestPeriod = 1LL << 53;
long long period_argument(nb::handle value, const char* function, const char* parameter);

// ---- bars -----------------------------------------------------------------------------------

struct Hlc {
    double high;
    double low;
    double close;
};

enum class Field { high, low, close };

// One field of any object that is not a Bar, through its attribute (a missing one raises
// AttributeError; a value float() refuses raises TypeError).
double attribute(nb::handle item, Field field);

// Readers of one bar: `fast` takes a Bar whose fields read hold floats (false otherwise),
// `known` only one whose fields still hold the floats it was made with (the usual bar, in one
// test), `slow` reads any object through its attributes. `reach` is where the last byte a fast read
// touches lies in the Bar (its fields from the Bar's start on): what is fetched ahead.
struct CloseReader {
    static constexpr auto reach = static_cast<std::ptrdiff_t>(offsetof(Bar, close) + sizeof(Price));
    static bool fast(const Bar& bar, double& out) { return as_double(bar.close, out); }
    static bool known(const Bar& bar, double& out) {
        out = bar.close.number;
        return all_known(bar.close);
    }
    static double slow(nb::handle item) { return attribute(item, Field::close); }
};

struct HlcReader {
    static constexpr auto reach = static_cast<std::ptrdiff_t>(
        std::max({offsetof(Bar, high), offsetof(Bar, low), offsetof(Bar, close)}) + sizeof(Price));
    static bool fast(const Bar& bar, Hlc& out) {
        return as_double(bar.high, out.high) && as_double(bar.low, out.low) &&
               as_double(bar.close, out.close);
    }
    static bool known(const Bar& bar, Hlc& out) {
        out = Hlc{bar.high.number, bar.low.number, bar.close.number};
        return all_known(bar.high, bar.low, bar.close);
    }
    static Hlc slow(nb::handle item) {
        const double high = attribute(item, Field::high);
        const double low = attribute(item, Field::low);
        return Hlc{high, low, attribute(item, Field::close)};
    }
};

// list[from:to], a list of its own: what the formulas read from once an item may run Python code.
nb::list copy_of(const nb::list& list, Py_ssize_t from, Py_ssize_t to);

// A long list of bars outgrows the caches: the bar `kAhead` places on is fetched, from its type
// to the last field read (a Bar holds the doubles it is read for; see Price), so that a recursive
// formula's chain does not wait on memory. An item that is no Bar is fetched all the same: a
// fetch never faults, and the list's items are read in place anyway.
inline constexpr Py_ssize_t kAhead = 32;

template <typename Reader>
void prefetch_ahead(PyObject* const* items, Py_ssize_t i, const BarLayout& layout) {
    const char* const object = reinterpret_cast<const char*>(items[i + kAhead]);
    __builtin_prefetch(object + offsetof(PyObject, ob_type));
    __builtin_prefetch(object + layout.offset + Reader::reach - 1);
}

// The rest of each_bar, from the first bar that is not a Bar holding floats: read from a copy of
// the list that holds its own references, since an attribute may run code that changes the list.
template <typename Reader, typename Value, typename Visit>
[[gnu::noinline, gnu::cold]] Visit each_bar_slowly(const nb::list& list, Py_ssize_t from, Py_ssize_t to,
                                                   Visit visit) {
    const BarLayout& layout = bar_layout();
    const nb::list rest = copy_of(list, from, to);
    Value value{};
    for (std::size_t j = 0; j < rest.size(); ++j) {
        const nb::handle other = rest[j];
        const Bar* native = native_bar(other.ptr(), layout);
        if (native == nullptr || !Reader::fast(*native, value)) value = Reader::slow(other);
        visit(value);
    }
    return visit;
}

// A visitor with a steady state (a recursion past its seed): once steady() holds, every later
// value may go to step(value), which is what operator() does then, without its tests of the seed.
template <typename Visit, typename Value>
concept Steady = requires(Visit& visit, const Visit& settled, const Value& value) {
    { settled.steady() } -> std::convertible_to<bool>;
    visit.step(value);
};

template <typename Visit, typename Value>
bool is_steady(const Visit& visit) {
    if constexpr (Steady<Visit, Value>) {
        return visit.steady();
    } else {
        return true;
    }
}

template <typename Visit, typename Value>
void step(Visit& visit, const Value& value) {
    if constexpr (Steady<Visit, Value>) {
        visit.step(value);
    } else {
        visit(value);
    }
}

// Calls visit(value) for bars [from, to) of the list, in order, and returns the visitor. A Bar
// holding floats is read in place, which runs no Python code; the rest, from the first other
// object on, is read by each_bar_slowly. `visit` itself must not run Python code (the list is
// not copied for it). The visitor is taken and returned by value: a visitor that holds its state
// (a struct, or a lambda capturing by value) keeps it in registers through the loop, where state
// reached through a reference goes through memory at every bar, a store and a load on the chain
// of a recursive formula. A Steady visitor is called through operator() until it is steady and
// through step() after; the bars near the end, with none to fetch ahead, take a loop of their own:
// the loop that runs most of a long list tests no bound but its own and calls only the step.
// Always inlined: a call of its own would hold the visitor in memory, not in registers.
template <typename Reader, typename Value, typename Visit>
[[gnu::always_inline]] inline Visit each_bar(const nb::list& list, Py_ssize_t from, Py_ssize_t to,
                                             Visit visit) {
    const BarLayout& layout = bar_layout();
    // The items are read in place: nothing here runs Python code, so the list stays as it is.
    const std::span<PyObject* const> all = vk::list_items(list);
    PyObject* const* const items = all.data();
    to = std::min(to, static_cast<Py_ssize_t>(all.size()));
    const Py_ssize_t far = to - kAhead;  // the bars before it fetch ahead
    Value value{};
    const auto read = [&](Py_ssize_t i) {
        const Bar* bar = native_bar(items[i], layout);
        return bar != nullptr && Reader::fast(*bar, value);
    };
    Py_ssize_t i = from;
    for (; i < to && !is_steady<Visit, Value>(visit); ++i) {
        if (i < far) prefetch_ahead<Reader>(items, i, layout);
        if (!read(i)) [[unlikely]]
            return each_bar_slowly<Reader, Value>(list, i, to, std::move(visit));
        visit(value);
    }
    for (; i < far; ++i) {
        prefetch_ahead<Reader>(items, i, layout);
        if (!read(i)) [[unlikely]]
            return each_bar_slowly<Reader, Value>(list, i, to, std::move(visit));
        step(visit, value);
    }
    for (; i < to; ++i) {
        if (!read(i)) [[unlikely]]
            return each_bar_slowly<Reader, Value>(list, i, to, std::move(visit));
        step(visit, value);
    }
    return visit;
}

template <typename Visit>
[[gnu::always_inline]] inline Visit each_close(const nb::list& list, Py_ssize_t from, Py_ssize_t to,
                                               Visit visit) {
    return each_bar<CloseReader, double>(list, from, to, std::move(visit));
}

template <typename Visit>
[[gnu::always_inline]] inline Visit each_hlc(const nb::list& list, Py_ssize_t from, Py_ssize_t to,
                                             Visit visit) {
    return each_bar<HlcReader, Hlc>(list, from, to, std::move(visit));
}

// The same, collected (for formulas that pass over a window twice).
std::vector<double> read_closes(const nb::list& list, Py_ssize_t from, Py_ssize_t to);
std::vector<Hlc> read_hlc(const nb::list& list, Py_ssize_t from, Py_ssize_t to);

// ---- changes ------------------------------------------------------------------------------

// The change of each close from the one before, held by value in a visitor (see each_bar): the
// first close has none, it is only the reference for the second.
class CloseChanges {
  public:
    // False for the first close; else true, with its change in `change`.
    bool next(double close, double& change) {
        change = close - previous_;
        previous_ = close;
        if (first_) {
            first_ = false;
            return false;
        }
        return true;
    }
    // Whether the first close has come: every later next() is then true and is step()'s.
    bool started() const { return !first_; }
    double step(double close) {
        const double change = close - previous_;
        previous_ = close;
        return change;
    }

  private:
    double previous_ = 0.0;
    bool first_ = true;
};

// ---- sums ---------------------------------------------------------------------------------

// Neumaier's compensated sum in the order values are added (as Python's sum() of floats).
class CompensatedSum {
  public:
    void add(double x) {
        const double t = s_ + x;
        if (std::fabs(s_) >= std::fabs(x)) {
            c_ += (s_ - t) + x;
        } else {
            c_ += (x - t) + s_;
        }
        s_ = t;
    }
    double value() const { return (c_ != 0.0 && std::isfinite(c_)) ? s_ + c_ : s_; }

  private:
    double s_ = 0.0;
    double c_ = 0.0;
};

template <typename Iterator>
double sum_of(Iterator first, Iterator last) {
    CompensatedSum sum;
    for (; first != last; ++first) sum.add(*first);
    return sum.value();
}

// The mean of [first, last) with the count given as the divisor.
template <typename Iterator>
double mean_of(Iterator first, Iterator last, long long count) {
    return sum_of(first, last) / static_cast<double>(count);
}

// ---- the machine --------------------------------------------------------------------------

// True where fused multiply-adds run in hardware: the recursive formulas then take the loops built
// with them (the same doubles, fewer cycles on the chain).
inline bool fused_multiply_add() {
    static const bool available = __builtin_cpu_supports("fma");
    return available;
}

// ---- results ------------------------------------------------------------------------------

// Result keys and texts, interned once at module load.
struct Keys {
    nb::handle value, macd, signal, histogram, upper, lower, bandwidth, k, d, j;
    nb::handle direction, completed, series, count, buy, sell;
};
extern Keys keys;
void init_keys();

inline nb::object number(std::optional<double> x) {
    return x ? nb::object(nb::float_(*x)) : nb::none();
}

// A new dict with the given entries, in order.
nb::dict result(std::initializer_list<std::pair<nb::handle, nb::object>> entries);

// ---- the formulas -------------------------------------------------------------------------
// Each takes a list already checked by bars_argument and parameters already checked.

nb::object sma(const nb::list& bars, long long period);
nb::object ema(const nb::list& bars, long long period);
nb::object macd(const nb::list& bars, long long fast, long long slow, long long signal);
nb::object bb(const nb::list& bars, long long period, double stddev);
nb::object cci(const nb::list& bars, long long period);
nb::object rsi(const nb::list& bars, long long period);
nb::object atr(const nb::list& bars, long long period);
nb::object kdj(const nb::list& bars, long long period, long long k_smooth, long long d_smooth);
nb::object wr(const nb::list& bars, long long period);
nb::object obv(const nb::list& bars);
nb::object td9(const nb::list& bars);

}  // namespace velkor::indicators
