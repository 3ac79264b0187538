// The recursions of the exponential and Wilder-smoothed formulas, fed one value at a time, as
// they are written: the formulas feed them from the bars (each_bar), and the bench's floor under
// the formulas feeds them from ready arrays (feed).
//
// Every exponential step is close * k + previous * (1 - k), both products first: the
// algebraically equal previous + k * (close - previous) differs in the last bits. Whatever includes
// this is built with -ffp-contract=off: a product and sum contracted into one fused multiply-add is
// another double.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "velkor/formulas/indicators/common.hpp"

namespace velkor::indicators {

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
            step(x);
        }
    }
    // Past its seed (see each_bar's Steady): every value is a step.
    bool steady() const { return seen_ == period_; }
    void step(double x) { value_ = x * k_ + value_ * rest_; }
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
    bool steady() const { return fast_average.steady() && slow_average.steady() && signal_line.steady(); }
    void step(double close) {
        fast_average.step(close);
        slow_average.step(close);
        line = fast_average.value() - slow_average.value();
        signal_line.step(line);
    }
};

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
// 2^32 (kReciprocalPeriods); every other step divides. The tests are taken together, without
// short-circuits: one by one, they let the compiler fold them into a branch on each change's sign,
// which a long series of ups and downs mispredicts at half its bars.
inline constexpr long long kReciprocalPeriods = 1LL << 32;

struct Reciprocal {
    Divided divided;
    double hi;
    double lo;
    double less_one_lo;

    explicit Reciprocal(long long period)
        : divided(period),
          hi(1.0 / divided.p),
          lo(__builtin_fma(-hi, divided.p, 1.0) / divided.p),
          less_one_lo(divided.less_one * lo) {}

    double operator()(double a, double x) const {
        const double y = a * divided.less_one + x;
        // A NaN in a or x makes y NaN, which the range refuses.
        const bool plain = (std::min(a, x) >= 0.0) & (y >= 0x1p-900) & (y <= 0x1p1000);
        if (plain) [[likely]]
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
            step(x);
        }
    }
    // Past its seed (see each_bar's Steady): every value is a step.
    bool steady() const { return seen_ == period_; }
    void step(double x) { value_ = step_(value_, x); }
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
    bool steady() const { return changes.started() && gain.steady() && loss.steady(); }
    void step(double close) {
        const double change = changes.step(close);
        gain.step(change > 0 ? change : 0.0);
        loss.step(change < 0 ? -change : 0.0);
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
        average(range_of(bar));
    }
    bool steady() const { return !first && average.steady(); }
    void step(const Hlc& bar) { average.step(range_of(bar)); }

    // The largest candidate; on a tie (or a NaN) the earlier one stays.
    double range_of(const Hlc& bar) {
        double range = bar.high - bar.low;
        const double from_high = std::fabs(bar.high - previous_close);
        if (from_high > range) range = from_high;
        const double from_low = std::fabs(bar.low - previous_close);
        if (from_low > range) range = from_low;
        previous_close = bar.close;
        return range;
    }
};

// a * b + c in each lane of a pair, rounded once. Written as the instruction: the templates on the
// way to the loops built with fused multiply-adds are not built so, and an intrinsic is only
// taken in those.
inline __m128d fused(__m128d a, __m128d b, __m128d c) {
    asm("vfmadd231pd %[b], %[a], %[c]" : [c] "+x"(c) : [a] "x"(a), [b] "x"(b));
    return c;
}

// Reciprocal's step in both lanes of a pair: two of Wilder's chains in the instructions of one.
// Each lane takes the step operation for operation, so each lane's double is the step's; the
// fused road is taken when both lanes are within its bounds, the division otherwise (either road
// gives y / p correctly rounded). Only where fused multiply-adds run in hardware, as Reciprocal.
class ReciprocalPair {
  public:
    explicit ReciprocalPair(const Reciprocal& step)
        : p_(_mm_set1_pd(step.divided.p)),
          less_one_(_mm_set1_pd(step.divided.less_one)),
          hi_(_mm_set1_pd(step.hi)),
          lo_(_mm_set1_pd(step.lo)),
          less_one_lo_(_mm_set1_pd(step.less_one_lo)) {}

    __m128d operator()(__m128d a, __m128d x) const {
        const __m128d y = _mm_add_pd(_mm_mul_pd(a, less_one_), x);
        const __m128d zero = _mm_setzero_pd();
        // Each comparison is false on a NaN.
        const __m128d plain = _mm_and_pd(
            _mm_and_pd(_mm_cmpge_pd(a, zero), _mm_cmpge_pd(x, zero)),
            _mm_and_pd(_mm_cmpge_pd(y, _mm_set1_pd(0x1p-900)), _mm_cmple_pd(y, _mm_set1_pd(0x1p1000))));
        if (_mm_movemask_pd(plain) == 0b11) [[likely]]
            return fused(y, hi_, fused(a, less_one_lo_, _mm_mul_pd(x, lo_)));
        return _mm_div_pd(y, p_);
    }

  private:
    __m128d p_;
    __m128d less_one_;
    __m128d hi_;
    __m128d lo_;
    __m128d less_one_lo_;
};

// RelativeStrength<Reciprocal> with its two averages side by side once their seeds are done: the
// gains' in the low lane, the losses' in the high one (ReciprocalPair). The same doubles.
class PairedStrength {
  public:
    explicit PairedStrength(long long period)
        : seed_{WilderAverage<Reciprocal>(period), WilderAverage<Reciprocal>(period), {}},
          pair_(Reciprocal(period)) {}

    void operator()(double close) {
        if (steady()) return step(close);
        seed_(close);
        if (seed_.steady()) averages_ = _mm_set_pd(seed_.loss.value(), seed_.gain.value());
    }
    bool steady() const { return seed_.steady(); }
    void step(double close) {
        const double change = seed_.changes.step(close);
        // Per lane, change > 0 ? change : 0 and -change > 0 ? -change : 0: a NaN gives 0 in both.
        const __m128d moves = _mm_max_pd(_mm_set_pd(-change, change), _mm_setzero_pd());
        averages_ = pair_(averages_, moves);
    }
    double gain() const { return steady() ? _mm_cvtsd_f64(averages_) : seed_.gain.value(); }
    double loss() const {
        return steady() ? _mm_cvtsd_f64(_mm_unpackhi_pd(averages_, averages_)) : seed_.loss.value();
    }

  private:
    RelativeStrength<Reciprocal> seed_;
    ReciprocalPair pair_;
    __m128d averages_ = _mm_setzero_pd();
};

// ---- a long list in two chains ------------------------------------------------------------

// A recursion past its seed forgets where it started: each step shrinks the gap between two of
// its states by its factor (1 - k, or (p - 1) / p), and once the gap is under the last place the
// rounding makes them one double, which the same values then step alike. So a long list runs as
// two chains in the instructions of one step (their states side by side in one register), one
// step's latency covering two bars: the first from the true state over the first half of the
// bars, the second from a copy of it over the second half and the bars before it that bring it
// to the true state. Where the first ends (the junction), the second's state must be the first's
// to the bit: its end is then the one chain's end, the same doubles. Otherwise (values that hold
// the two apart, such as an infinity only the first met, or a long flat run) the first goes on to
// the end itself. The loops that do so read nothing but Bars holding the floats they were made
// with (Reader::known), so they run no Python code; at any other item the one chain reads the list.
struct Chains {
    Py_ssize_t seeded;       // the bars of the seed, which the first chain starts after
    Py_ssize_t settling;     // the second chain's bars before the junction
    Py_ssize_t junction;     // where the first chain ends
    Py_ssize_t second_from;  // where the second starts
};

// The steps that bring two states `factor` apart to one double: 64 bits of a gap as large as the
// values, at -log2(factor) bits a step, with a margin for the last steps, where the two meet
// through their rounding; at least one (a factor of 0 forgets the state in one).
inline double settling_steps(double factor) {
    return std::max(1.0, std::ceil(64.0 / -std::log2(factor)));
}

// The two chains over n bars after `seeded` bars of seed, with `settling` steps before the junction,
// or none when fewer than `lengths` settlings of bars follow the seed.
inline std::optional<Chains> chains_over(Py_ssize_t n, Py_ssize_t seeded, double settling, double lengths) {
    if (!(settling * lengths <= static_cast<double>(n - seeded))) return std::nullopt;
    const auto steps = static_cast<Py_ssize_t>(settling);
    const Py_ssize_t junction = seeded + (n - seeded + steps + 1) / 2;
    return Chains{seeded, steps, junction, junction - steps};
}

inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Feeds at(0), ..., at(n - 1) to `visit`, as each_bar feeds a list's bars, and returns it.
template <typename Value, typename At, typename Visit>
[[gnu::always_inline]] inline Visit feed(std::size_t n, At at, Visit visit) {
    std::size_t i = 0;
    for (; i < n && !is_steady<Visit, Value>(visit); ++i) visit(at(i));
    for (; i < n; ++i) step(visit, at(i));
    return visit;
}

}  // namespace velkor::indicators
