// Headline metrics of a statement table and their period-over-period changes. Periods run
// newest first: the next column is the previous quarter, the fourth after it the same quarter
// a year earlier. Money is in millions, unrounded; a ratio metric changes by difference.
#include <array>
#include <cmath>

#include "sec.hpp"

namespace nb = nanobind;

namespace velkor::sec {
namespace {

// The keyword array has room for five words and unused places hold null pointers, so a reader must
// stop at count and never run over the whole array.
struct Metric {
    const char* name;
    std::array<const char*, 5> keywords;
    std::size_t count;
};

// Keywords are matched as substrings against lower-cased text, so they must be written in lower
// case themselves. The names double as result keys: add_operating_margin looks up "Revenue" and
// "Operating Income" by those exact strings, and renaming one here alone would drop the margin.
constexpr std::array<Metric, 4> kMetrics{{
    {"Revenue", {"revenue", "net sales", "total revenue"}, 3},
    {"Operating Income", {"operating income", "income from operations", "operating income (loss)"}, 3},
    {"Net Income", {"net income", "net income (loss)", "net income attributable to"}, 3},
    {"EPS",
     {"earnings per share", "earningspershare", "eps", "basic earnings per share",
      "diluted earnings per share"},
     5},
}};

// A row that mentions one of these keeps its figures as they are; other money rows are divided by
// a million in extract_metrics.
constexpr std::array<const char*, 4> kPerShare{"per share", "eps", "earnings per share", "earningspershare"};

// One hit in either the caption or the concept is enough. Both texts must already be lower case,
// which extract_metrics sees to.
bool mentions(nb::handle label, nb::handle concept_text, const char* const* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (contains_text(label, words[i]) || contains_text(concept_text, words[i])) return true;
    }
    return false;
}

// The caption as the keywords are matched against it: lower case, line breaks as blanks,
// commas gone; without a "label" column, the row's index.
nb::object label_text(nb::handle row, nb::handle index) {
    if (!vk::contains(row.attr("index"), nb::str("label"))) return product::text_of(index).attr("lower")();
    return product::text_of(row["label"]).attr("lower")().attr("replace")("\n", " ").attr("replace")(",", "");
}

// A cell that safe_parse cannot read is left out rather than stored as None, so a missing key
// means there is no figure for that period. A row without figures gives an empty dict.
nb::dict metric_values(nb::handle self, nb::handle row, nb::handle period_cols) {
    nb::dict values;
    for (nb::handle column : period_cols) {
        nb::object value = safe_parse(self, row[column]);
        if (!value.is_none()) values[column] = value;
    }
    return values;
}

// Derived from the two finished metrics, so it must run after the row loop. Both are in millions
// and the unit cancels: 30 / 120 gives 0.25. A period missing from either metric gets no margin,
// and with no margins at all the metric is not added.
void add_operating_margin(nb::dict metrics, nb::handle period_cols) {
    const nb::object income = metrics.contains("Operating Income")
                                  ? nb::object(metrics["Operating Income"]["values"])
                                  : nb::object(nb::dict());
    const nb::object revenue =
        metrics.contains("Revenue") ? nb::object(metrics["Revenue"]["values"]) : nb::object(nb::dict());
    if (nb::len(income) == 0 || nb::len(revenue) == 0) return;
    nb::dict margins;
    for (nb::handle column : period_cols) {
        if (!vk::contains(income, column) || !vk::contains(revenue, column)) continue;
        const double sales = vk::as_double(revenue[column]);
        // A division by zero in doubles would not raise but put an infinity or NaN into the
        // result.
        if (sales == 0.0) continue;
        margins[column] = nb::float_(vk::as_double(income[column]) / sales);
    }
    if (nb::len(margins) == 0) return;
    nb::dict entry;
    entry["values"] = margins;
    // This flag makes calculate_comparisons take differences for the margin instead of relative
    // changes.
    entry["is_ratio"] = nb::bool_(true);
    metrics["Operating Margin"] = entry;
}

// A margin going from 0.20 to 0.25 gives 0.05, a difference in points; revenue going from 100 to
// 120 gives (120 - 100) / 100 = 0.2. The caller must have ruled out a prior of zero.
nb::dict comparison(nb::handle prior_period, double current, double prior, bool ratio) {
    nb::dict entry;
    entry["value"] = nb::float_(ratio ? current - prior : (current - prior) / prior);
    entry["prior_period"] = prior_period;
    entry["current"] = nb::float_(current);
    entry["prior"] = nb::float_(prior);
    return entry;
}

}  // namespace

// Gives a Python float or None. Text loses its percent sign and thousands commas first, with no
// rescaling: "12.5%" becomes 12.5, and "1,234" becomes 1234.0.
nb::object safe_parse(nb::handle, nb::handle v) {
    if (v.is_none()) return nb::none();
    if (nb::isinstance<nb::int_>(v) || nb::isinstance<nb::float_>(v)) {
        const double d = vk::as_double(v);
        // NaN is how pandas marks an empty cell; as None it stays out of the values and their
        // comparisons.
        if (std::isnan(d)) return nb::none();
        return nb::float_(d);
    }
    try {
        // The underscore is refused explicitly because Python's float() accepts it as a digit
        // separator and would read "1_000" as 1000.
        nb::object text =
            product::text_of(v).attr("replace")("%", "").attr("replace")(",", "").attr("strip")();
        if (nb::len(text) == 0 || text.equal(nb::str("-")) || text.equal(nb::str("N/A")) ||
            text.equal(nb::str("nan")) || contains_text(text, "_")) {
            return nb::none();
        }
        return vk::builtin("float")(text);
    } catch (nb::python_error& e) {
        // Text that float() cannot read counts as no value; an error of another kind goes on to
        // the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return nb::none();
    }
}

// A fraction, not a percentage: 120 after 100 gives 0.2. A missing figure or a previous value of
// zero gives None.
nb::object calculate_yoy(nb::handle, nb::handle curr, nb::handle prev) {
    if (curr.is_none() || prev.is_none()) return nb::none();
    const double current = vk::expect_double(curr, "_calculate_yoy", "curr");
    const double previous = vk::expect_double(prev, "_calculate_yoy", "prev");
    if (previous == 0.0) return nb::none();
    return nb::float_((current - previous) / previous);
}

nb::object extract_metrics(nb::handle self, nb::handle df, nb::handle period_cols) {
    nb::dict metrics;
    if (df.is_none() || vk::truthy(df.attr("empty")) || nb::len(period_cols) < 2) return metrics;
    for (nb::handle pair : df.attr("iterrows")()) {
        const nb::object index = pair[0];
        const nb::object row = pair[1];
        const nb::object label = label_text(row, index);
        const nb::object concept_text = product::text_of(row.attr("get")("concept", "")).attr("lower")();
        for (const Metric& metric : kMetrics) {
            // The first matching row with a readable figure wins, so the order of rows in the
            // table decides between, say, two revenue lines.
            if (metrics.contains(metric.name)) continue;
            if (!mentions(label, concept_text, metric.keywords.data(), metric.count)) continue;
            nb::dict values = metric_values(self, row, period_cols);
            // A heading row may match a keyword yet hold no figures. Passing over it leaves the
            // metric open for a later row.
            if (nb::len(values) == 0) continue;
            // 2,500,000,000 becomes 2500.0, while earnings of 1.53 per share stay 1.53.
            if (!mentions(label, concept_text, kPerShare.data(), kPerShare.size())) {
                // Only values of existing keys are replaced, so the dict keeps its size and the
                // running iteration stays valid.
                for (auto [column, value] : values)
                    values[column] = nb::float_(vk::as_double(value) / 1'000'000.0);
            }
            nb::dict entry;
            entry["values"] = values;
            metrics[metric.name] = entry;
        }
    }
    add_operating_margin(metrics, period_cols);
    return metrics;
}

// Writes "yoy" and "qoq" into the entries of the dict it was given and returns that same dict.
// With fewer than two periods nothing is added.
nb::object calculate_comparisons(nb::handle, nb::handle metrics, nb::handle period_cols) {
    const nb::list columns = nb::list(period_cols);
    const std::size_t count = nb::len(columns);
    if (count < 2) return nb::borrow(metrics);
    for (nb::handle entry : metrics.attr("values")()) {
        if (!vk::contains(entry, nb::str("values"))) continue;
        const nb::object values = entry["values"];
        const bool ratio = vk::truthy(entry.attr("get")("is_ratio", false));
        nb::dict yoy, qoq;
        for (std::size_t i = 0; i < count; ++i) {
            const nb::object column = columns[i];
            if (!vk::contains(values, column)) continue;
            const double current = vk::as_double(values[column]);
            // Compares by position, not by date, so the columns must be newest first and without
            // gaps. Of eight columns, number 0 is set against 1 and 4; number 5 gets only a
            // quarterly comparison, since 5 + 4 is past the end; number 7 gets none.
            const auto compare = [&](std::size_t step, nb::dict& into) {
                if (i + step >= count) return;
                const nb::object prior_period = columns[i + step];
                if (!vk::contains(values, prior_period)) return;
                const nb::object prior_value = values[prior_period];
                if (prior_value.is_none()) return;
                const double prior = vk::as_double(prior_value);
                if (prior == 0.0) return;
                into[column] = comparison(prior_period, current, prior, ratio);
            };
            compare(1, qoq);
            compare(4, yoy);
        }
        // An entry without a single comparison lacks the key altogether, so readers must test for
        // it.
        if (nb::len(yoy) > 0) entry["yoy"] = yoy;
        if (nb::len(qoq) > 0) entry["qoq"] = qoq;
    }
    return nb::borrow(metrics);
}

}  // namespace velkor::sec
