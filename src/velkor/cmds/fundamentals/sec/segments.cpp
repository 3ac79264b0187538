// Segment rows of an XBRL income statement: rows broken down on a business-segment, product
// or consolidation axis. The first row of a name claims it. The grouped map sorts rows by what
// they measure; the flat map holds one column's values of revenue, cost and operating rows.
#include "../edgar.hpp"
#include "sec.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::sec {
namespace {

// A regular expression, not a plain list: the bars separate alternatives, and each one may match
// anywhere in the axis name, so "us-gaap_StatementBusinessSegmentsAxis" is caught by its first
// part.
constexpr const char* kSegmentAxes = "BusinessSegments|ProductOrService|ConsolidationItems";

// Returns none both when the table has no dimension_axis column and when no row matches, so the
// caller has one case to test before it iterates.
nb::object segment_rows(nb::handle df) {
    const nb::object axis = df.attr("get")("dimension_axis", nb::none());
    if (axis.is_none()) return nb::none();
    // The cast to object lets the text accessor work on a column that holds nothing but missing
    // values, which pandas would otherwise type as float and refuse. With na=False a row without
    // an axis counts as no match.
    const nb::object mask = axis.attr("astype")("object").attr("str").attr("contains")(
        kSegmentAxes, "na"_a = false, "regex"_a = true);
    const nb::object rows = df[mask.attr("astype")("bool")];
    if (vk::truthy(rows.attr("empty"))) return nb::none();
    return rows;
}

nb::object segment_name(nb::handle row) {
    nb::object name = row.attr("get")("label", "");
    // A label cell holding None becomes an empty name, which both maps then skip.
    if (name.is_none()) return nb::str("");
    return name;
}

bool nameless(nb::handle name) {
    return !vk::truthy(name);
}

nb::object millions(nb::handle self, nb::handle row, nb::handle column) {
    // The column must be the table's own key, as it is looked up in the row unchanged. An absent
    // cell stays none rather than becoming zero, so it can be left out of the map.
    const nb::object value = safe_parse(self, row.attr("get")(column, nb::none()));
    if (value.is_none()) return value;
    // Scales to millions without rounding: 2,500,000 becomes 2.5.
    return nb::float_(vk::as_double(value) / 1'000'000.0);
}

// Expects the concept in its filed spelling and the label already lowercased, hence the capital in
// one test and not in the other. The tests run in order and the first hit decides: a label
// "operating costs" is grouped as cost, not operating_income.
const char* group_of(nb::handle concept_text, nb::handle label) {
    if (contains_text(concept_text, "Revenue") || contains_text(label, "revenue")) return "revenue";
    if (contains_text(concept_text, "Cost") || contains_text(label, "cost")) return "cost";
    if (contains_text(concept_text, "Operating") || contains_text(label, "operating"))
        return "operating_income";
    return "other";
}

nb::dict grouped(nb::handle self, nb::handle rows, nb::handle period_cols) {
    nb::dict groups;
    nb::set claimed;
    for (nb::handle pair : rows.attr("iterrows")()) {
        const nb::object row = pair[1];
        const nb::object name = segment_name(row);
        if (nameless(name) || claimed.contains(name)) continue;
        // The name is claimed before its values are read, so a later row of the same name is
        // skipped even when this one turns out to hold no figure.
        claimed.add(name);
        nb::dict values;
        for (nb::handle column : period_cols) {
            nb::object value = millions(self, row, column);
            if (!value.is_none()) values[column] = value;
        }
        // A name without a figure in the requested columns gets no entry, so callers never meet an
        // empty values map here.
        if (nb::len(values) == 0) continue;
        const nb::str concept_text(row.attr("get")("concept", ""));
        const char* group = group_of(concept_text, nb::str(name).attr("lower")());
        // A group is made only when its first entry is ready, so an absent group means that no row
        // of that sort had a figure.
        if (!groups.contains(group)) groups[group] = nb::dict();
        nb::dict entry;
        entry["values"] = values;
        groups[group][name] = entry;
    }
    return groups;
}

nb::dict flat(nb::handle self, nb::handle rows, nb::handle seg_col) {
    nb::dict values;
    nb::set claimed;
    for (nb::handle pair : rows.attr("iterrows")()) {
        const nb::object row = pair[1];
        const nb::object name = segment_name(row);
        if (nameless(name) || claimed.contains(name)) continue;
        const nb::object concept_text = nb::str(row.attr("get")("concept", "")).attr("lower")();
        // This test stands before the claim on purpose of order: a "Products" row on another
        // concept is passed over without taking the name, and a later "Products" revenue row can
        // still supply the value.
        if (!contains_text(concept_text, "revenue") && !contains_text(concept_text, "cost") &&
            !contains_text(concept_text, "operating")) {
            continue;
        }
        claimed.add(name);
        nb::object value = millions(self, row, seg_col);
        if (!value.is_none()) values[name] = value;
    }
    return values;
}

// The first period column of the quarter (not year to date), or of the fiscal year for 4,
// whose name holds the year.
nb::object matching_column(nb::handle df, nb::handle year, nb::handle quarter) {
    const nb::str year_text(year);
    // The annual report is asked for as quarter 4, which switches the search from a "(Qn)" marker
    // to "(FY)".
    const bool fiscal_year = quarter.equal(nb::int_(4));
    const nb::object marker = nb::str("(Q") + nb::str(quarter) + nb::str(")");
    for (nb::handle column : period_columns(df, kMetadataColumns)) {
        const nb::str name(column);
        if (!vk::contains(name, year_text)) continue;
        // For year 2024 and quarter 2, "2024-06-30 (Q2)" is taken. A name that also carries "YTD"
        // is refused, since a cumulative figure would spoil the fourth-quarter subtraction that
        // uses these values.
        if (fiscal_year ? contains_text(name, "(FY)")
                        : (vk::contains(name, marker) && !contains_text(name, "YTD"))) {
            // The original column object is returned, not its text, because it serves as the key
            // into each row.
            return nb::borrow(column);
        }
    }
    return nb::none();
}

}  // namespace

// The result has two shapes. Without a segment column it is group, then name, then values per
// period; with one it is a flat map from name to a number in millions.
nb::object extract_segments(nb::handle self, nb::handle df, nb::handle period_cols, nb::handle seg_col) {
    const nb::object rows = segment_rows(df);
    if (rows.is_none()) return nb::dict();
    if (seg_col.is_none() || (is_text(seg_col) && nb::len(seg_col) == 0))
        return grouped(self, rows, period_cols);
    return flat(self, rows, seg_col);
}

// Walks the company's filings of the form in the order given, and answers from the first whose
// reported quarter matches and whose table has a column for the year. An empty map stands for
// nothing found as well as for a failed read, so callers test its length.
nb::object get_xbrl_segments_for_filing(nb::handle self, nb::handle company, nb::handle form, nb::handle year,
                                        nb::handle quarter) {
    try {
        const nb::object edgar_module = edgar::load();
        if (!edgar::declare_identity(edgar_module)) {
            vk::raise(PyExc_RuntimeError, "{}", edgar::missing_identity_text());
        }
        const nb::list filings(company.attr("get_filings")("form"_a = form));
        for (nb::handle filing : filings) {
            const nb::object found = get_filing_period_quarter(self, filing);
            if (found.is_none() || !found.equal(quarter)) continue;
            const nb::object df = statement_table(filing);
            const nb::object column = matching_column(df, year, quarter);
            // A filing of the right quarter but another year has no matching column, and the
            // search goes on to the next filing.
            if (column.is_none()) continue;
            // The empty list fills the period argument, which the flat path does not read; the
            // column alone selects the values.
            return extract_segments(self, df, nb::list(), column);
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        vk::log::warning("{}", nb::str("[sec] Failed to get Q") + nb::str(quarter) +
                                   nb::str(" segments for ") + nb::str(company) + nb::str(": ") +
                                   nb::str(e.value()));
    }
    return nb::dict();
}

}  // namespace velkor::sec
