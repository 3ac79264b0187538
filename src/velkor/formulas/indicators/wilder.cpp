// Wilder-smoothed formulas over the whole list: the relative strength index and the average
// true range. The first bar gives only its close, as the reference for the second.
#include <optional>
#include <span>

#include "velkor/formulas/indicators/common.hpp"
#include "velkor/formulas/indicators/recursions.hpp"

namespace velkor::indicators {
namespace {

struct Strength {
    double gain;
    double loss;
};

template <typename Step>
Strength strength_with(const nb::list& bars, long long period) {
    const auto s =
        each_close(bars, 0, static_cast<Py_ssize_t>(bars.size()),
                   RelativeStrength<Step>{WilderAverage<Step>(period), WilderAverage<Step>(period), {}});
    return Strength{s.gain.value(), s.loss.value()};
}

template <typename Step>
double true_range_with(const nb::list& bars, long long period) {
    const auto t =
        each_hlc(bars, 0, static_cast<Py_ssize_t>(bars.size()), TrueRange<Step>{WilderAverage<Step>(period)});
    return t.average.value();
}

// The loops built with fused multiply-adds in hardware (flatten: everything they call is built so).
// RSI's two averages step side by side (PairedStrength): the steps of two chains in the
// instructions of one, which the loop's throughput, not the chains' latency, held.
[[gnu::target("fma"), gnu::flatten]] Strength strength_fused(const nb::list& bars, long long period) {
    const PairedStrength s =
        each_close(bars, 0, static_cast<Py_ssize_t>(bars.size()), PairedStrength(period));
    return Strength{s.gain(), s.loss()};
}

// ---- a long list in two chains (see Chains) -------------------------------------------------

double wilder_factor(long long period) {
    return (static_cast<double>(period) - 1.0) / static_cast<double>(period);
}

// ReciprocalPair's step in four lanes: each lane the step operation for operation, the fused road
// taken when all four are within its bounds, the division otherwise.
class ReciprocalQuad {
  public:
    [[gnu::target("fma")]] explicit ReciprocalQuad(const Reciprocal& step)
        : p_(_mm256_set1_pd(step.divided.p)),
          less_one_(_mm256_set1_pd(step.divided.less_one)),
          hi_(_mm256_set1_pd(step.hi)),
          lo_(_mm256_set1_pd(step.lo)),
          less_one_lo_(_mm256_set1_pd(step.less_one_lo)) {}

    [[gnu::target("fma")]] __m256d operator()(__m256d a, __m256d x) const {
        const __m256d y = _mm256_add_pd(_mm256_mul_pd(a, less_one_), x);
        const __m256d zero = _mm256_setzero_pd();
        // Each comparison is false on a NaN.
        const __m256d plain = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(a, zero, _CMP_GE_OQ), _mm256_cmp_pd(x, zero, _CMP_GE_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(y, _mm256_set1_pd(0x1p-900), _CMP_GE_OQ),
                          _mm256_cmp_pd(y, _mm256_set1_pd(0x1p1000), _CMP_LE_OQ)));
        if (_mm256_movemask_pd(plain) == 0b1111) [[likely]]
            return _mm256_fmadd_pd(y, hi_, _mm256_fmadd_pd(a, less_one_lo_, _mm256_mul_pd(x, lo_)));
        return _mm256_div_pd(y, p_);
    }

  private:
    __m256d p_;
    __m256d less_one_;
    __m256d hi_;
    __m256d lo_;
    __m256d less_one_lo_;
};

// RSI: both chains' gains and losses in the four lanes (the first chain's low, as PairedStrength
// holds them), each chain's change split as PairedStrength splits it: a NaN is neither.
[[gnu::target("fma")]] inline __m256d moves_of(double first, double second) {
    return _mm256_max_pd(_mm256_set_pd(-second, second, -first, first), _mm256_setzero_pd());
}

[[gnu::target("fma")]] inline bool same_lanes(__m128d a, __m128d b) {
    return same_bits(_mm_cvtsd_f64(a), _mm_cvtsd_f64(b)) &&
           same_bits(_mm_cvtsd_f64(_mm_unpackhi_pd(a, a)), _mm_cvtsd_f64(_mm_unpackhi_pd(b, b)));
}

[[gnu::target("fma"), gnu::flatten]] std::optional<Strength> strength_in_two_chains(const nb::list& bars,
                                                                                    long long period) {
    const std::span<PyObject* const> items = vk::list_items(bars);
    const auto n = static_cast<Py_ssize_t>(items.size());
    const std::optional<Chains> plan = chains_over(n, period + 1, settling_steps(wilder_factor(period)), 2.0);
    if (!plan) return std::nullopt;
    const BarLayout& layout = bar_layout();
    const auto close_of = [&](Py_ssize_t i, double& close) {
        const Bar* bar = native_bar(items[i], layout);
        return bar != nullptr && CloseReader::known(*bar, close);
    };
    PairedStrength seed(period);
    double first_close = 0.0;
    for (Py_ssize_t i = 0; i < plan->seeded; ++i) {
        if (!close_of(i, first_close)) return std::nullopt;
        seed(first_close);
    }
    double second_close = 0.0;
    if (!close_of(plan->second_from - 1, second_close)) return std::nullopt;
    const ReciprocalQuad step(Reciprocal{period});
    const __m128d start = _mm_set_pd(seed.loss(), seed.gain());
    __m256d averages = _mm256_set_m128d(start, start);
    __m128d settled = start;  // the second chain's averages at the junction
    for (Py_ssize_t t = 0; plan->second_from + t < n; ++t) {
        if (t == plan->settling) settled = _mm256_extractf128_pd(averages, 1);
        double a = 0.0;
        double b = 0.0;
        if (!close_of(plan->seeded + t, a) || !close_of(plan->second_from + t, b)) [[unlikely]]
            return std::nullopt;
        averages = step(averages, moves_of(a - first_close, b - second_close));
        first_close = a;
        second_close = b;
    }
    const __m128d second = _mm256_extractf128_pd(averages, 1);
    // The first chain alone from here, its changes in both halves.
    for (Py_ssize_t i = plan->seeded + (n - plan->second_from); i < n; ++i) {
        if (i == plan->junction && same_lanes(settled, _mm256_castpd256_pd128(averages)))
            return Strength{_mm_cvtsd_f64(second), _mm_cvtsd_f64(_mm_unpackhi_pd(second, second))};
        double a = 0.0;
        if (!close_of(i, a)) return std::nullopt;
        averages = step(averages, moves_of(a - first_close, a - first_close));
        first_close = a;
    }
    const __m128d first = _mm256_castpd256_pd128(averages);
    return Strength{_mm_cvtsd_f64(first), _mm_cvtsd_f64(_mm_unpackhi_pd(first, first))};
}

// ATR: both chains' averages in the two lanes of ReciprocalPair, their bars' true ranges taken
// side by side, each lane as range_of takes it: max(candidate, range) is candidate > range ?
// candidate : range, so that on a tie or a NaN the earlier candidate stays.
[[gnu::target("fma")]] inline __m128d ranges_of(const Hlc& first, const Hlc& second, __m128d previous) {
    const __m128d high = _mm_set_pd(second.high, first.high);
    const __m128d low = _mm_set_pd(second.low, first.low);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d range =
        _mm_max_pd(_mm_and_pd(_mm_sub_pd(high, previous), magnitude), _mm_sub_pd(high, low));
    return _mm_max_pd(_mm_and_pd(_mm_sub_pd(low, previous), magnitude), range);
}

// A bar of ATR is three prices and a range: its second chain's extra bars pay on lists twice
// as long as RSI's.
[[gnu::target("fma"), gnu::flatten]] std::optional<double> true_range_in_two_chains(const nb::list& bars,
                                                                                    long long period) {
    const std::span<PyObject* const> items = vk::list_items(bars);
    const auto n = static_cast<Py_ssize_t>(items.size());
    const std::optional<Chains> plan = chains_over(n, period + 1, settling_steps(wilder_factor(period)), 4.0);
    if (!plan) return std::nullopt;
    const BarLayout& layout = bar_layout();
    const auto hlc_of = [&](Py_ssize_t i, Hlc& out) {
        const Bar* bar = native_bar(items[i], layout);
        return bar != nullptr && HlcReader::known(*bar, out);
    };
    TrueRange<Reciprocal> seed{WilderAverage<Reciprocal>(period)};
    for (Py_ssize_t i = 0; i < plan->seeded; ++i) {
        Hlc bar{};
        if (!hlc_of(i, bar)) return std::nullopt;
        seed(bar);
    }
    Hlc before{};
    if (!hlc_of(plan->second_from - 1, before)) return std::nullopt;
    const ReciprocalPair step(Reciprocal{period});
    __m128d averages = _mm_set1_pd(seed.average.value());  // the first chain's low, the second's high
    __m128d previous = _mm_set_pd(before.close, seed.previous_close);
    double settled = seed.average.value();  // the second chain's average at the junction
    for (Py_ssize_t t = 0; plan->second_from + t < n; ++t) {
        if (t == plan->settling) settled = _mm_cvtsd_f64(_mm_unpackhi_pd(averages, averages));
        Hlc a{};
        Hlc b{};
        if (!hlc_of(plan->seeded + t, a) || !hlc_of(plan->second_from + t, b)) [[unlikely]]
            return std::nullopt;
        averages = step(averages, ranges_of(a, b, previous));
        previous = _mm_set_pd(b.close, a.close);
    }
    const double second = _mm_cvtsd_f64(_mm_unpackhi_pd(averages, averages));
    // The first chain alone from here, its ranges in both lanes.
    averages = _mm_unpacklo_pd(averages, averages);
    previous = _mm_unpacklo_pd(previous, previous);
    for (Py_ssize_t i = plan->seeded + (n - plan->second_from); i < n; ++i) {
        if (i == plan->junction && same_bits(settled, _mm_cvtsd_f64(averages))) return second;
        Hlc a{};
        if (!hlc_of(i, a)) return std::nullopt;
        averages = step(averages, ranges_of(a, a, previous));
        previous = _mm_set1_pd(a.close);
    }
    return _mm_cvtsd_f64(averages);
}

[[gnu::target("fma"), gnu::flatten]] double true_range_fused(const nb::list& bars, long long period) {
    return true_range_with<Reciprocal>(bars, period);
}

}  // namespace

nb::object rsi(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const bool fused = fused_multiply_add() && period < kReciprocalPeriods;
    std::optional<Strength> chained;
    if (fused) chained = strength_in_two_chains(bars, period);
    const Strength s = chained ? *chained
                       : fused ? strength_fused(bars, period)
                               : strength_with<Divided>(bars, period);
    if (s.loss == 0.0) return result({{keys.value, number(100.0)}});
    const double rs = s.gain / s.loss;
    return result({{keys.value, number(100.0 - 100.0 / (1.0 + rs))}});
}

nb::object atr(const nb::list& bars, long long period) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(bars.size());
    if (n < period + 1) return result({{keys.value, nb::none()}});
    const bool fused = fused_multiply_add() && period < kReciprocalPeriods;
    std::optional<double> chained;
    if (fused) chained = true_range_in_two_chains(bars, period);
    const double average = chained ? *chained
                           : fused ? true_range_fused(bars, period)
                                   : true_range_with<Divided>(bars, period);
    return result({{keys.value, number(average)}});
}

}  // namespace velkor::indicators
