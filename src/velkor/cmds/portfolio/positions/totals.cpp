// The Total row of a positions table, the percent of the whole holding, the weighted percent
// `w%`, and the display text of the money, quantity and id columns: over the rows as the command
// builds them (maps of column to value), in one pass without pandas, each figure as the pandas
// table it replaces made it (its sums numpy's, over the numbers of a column, NaN left out).
#include <cmath>
#include <string>
#include <vector>

#include "velkor/cmds/portfolio/positions/positions.hpp"

namespace velkor::positions {
using namespace nb::literals;

namespace {

constexpr const char* kTotalCols[] = {"marketValue", "totalCost", "unrealizedPNL", "dailyPNL", "%",
                                      "delta",       "gamma",     "theta",         "vega",     "dollarValue"};
constexpr const char* kSimpleCols[] = {"%",        "w%",        "unrealizedPNLPer", "unrealizedPNL",
                                       "dailyPNL", "totalCost", "marketValue"};
constexpr const char* kDetailCols[] = {"marketPrice", "averageCost", "strike"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool missing(nb::handle v) {
    if (v.is_none()) return true;
    if (nb::isinstance<nb::float_>(v)) return std::isnan(nb::cast<double>(v));
    if (nb::isinstance<nb::str>(v) || nb::isinstance<nb::int_>(v)) return false;
    return vk::truthy(vk::import("pandas").attr("isna")(v));
}

// A cell as a number, as pandas' to_numeric(errors="coerce") reads it: NaN for anything else.
double number(nb::handle v) {
    if (nb::isinstance<nb::bool_>(v)) return nb::cast<bool>(v) ? 1.0 : 0.0;
    if (nb::isinstance<nb::float_>(v) || nb::isinstance<nb::int_>(v) ||
        nb::isinstance(v, vk::cached<"numpy.number">()))
        return vk::to_double(v);
    return kNaN;
}

nb::object id_text(nb::handle v) {
    if (missing(v) || !vk::truthy(v)) return nb::str("");
    return nb::str(vk::builtin("int")(v));
}

nb::object detail_cell(nb::handle v) {
    return missing(v) ? nb::object(nb::str("")) : nb::borrow(v);
}

nb::object money_cell(nb::handle v) {
    if (missing(v)) return nb::str("");
    return vk::builtin("format")(vk::builtin("float")(v), ",.2f");
}

nb::object quantity_cell(nb::handle v) {
    if (missing(v)) return nb::str("");
    return vk::builtin("format")(vk::builtin("float")(v), ",.10g");
}

nb::object nan() {
    return nb::float_(kNaN);
}

// numpy's sum of the numbers, NaN counted as nothing (pairwise: the bits the frame's sum had).
double sum_of(const std::vector<double>& values) {
    nb::list numbers;
    for (double v : values) numbers.append(nb::float_(std::isnan(v) ? 0.0 : v));
    const nb::object array = vk::import("numpy").attr("array")(numbers, "dtype"_a = "float64");
    return nb::cast<double>(array.attr("sum")());
}

nb::object cell(const nb::dict& row, const char* column) {
    return row.contains(column) ? nb::object(row[column]) : nan();
}

}  // namespace

Totalled totalled(const nb::list& columns, const std::vector<nb::object>& labels,
                  const std::vector<nb::dict>& rows, bool costPrice) {
    Totalled out;
    if (rows.empty()) return out;
    std::vector<const char*> totalCols(std::begin(kTotalCols), std::end(kTotalCols));
    if (costPrice) {
        totalCols.push_back("averageCost");
        totalCols.push_back("marketPrice");
    }
    nb::list names = columns;
    if (!vk::contains(names, nb::str("w%"))) names.append(nb::str("w%"));
    std::vector<nb::dict> table;  // every row, then the Total row, as maps of column to value
    for (const nb::dict& row : rows) {
        nb::dict copy;
        for (nb::handle name : columns) copy[name] = cell(row, nb::cast<std::string>(name).c_str());
        copy["%"] = nb::float_(number(cell(row, "%")));
        table.push_back(copy);
    }
    nb::dict total;
    for (nb::handle name : names) total[name] = nan();
    bool allNonZero = true;
    for (const char* column : totalCols) {
        std::vector<double> values;
        for (const nb::dict& row : table) values.push_back(number(row[column]));
        const double sum = sum_of(values);
        total[column] = nb::float_(sum);
        allNonZero = allNonZero && sum != 0.0;
    }
    // The Total percent is value against cost over their mean, unless a total is zero.
    const double value = vk::to_double(total["marketValue"]), cost = vk::to_double(total["totalCost"]);
    if (allNonZero && value + cost != 0.0)
        total["%"] = nb::float_((value - cost) / ((value + cost) / 2) * 100);
    table.push_back(total);

    // `w%`: each row's percent weighted by its share of the total cost (signed as that total);
    // zeros when the total cost is zero or no number.
    std::vector<double> weights;
    for (const nb::dict& row : table) {
        const double weight =
            std::fabs(cost) > 0 ? number(row["%"]) * std::fabs(number(row["totalCost"])) / cost : 0.0;
        weights.push_back(weight);
    }
    if (std::fabs(cost) > 0) weights.back() = sum_of({weights.begin(), weights.end() - 1});
    for (std::size_t i = 0; i < table.size(); ++i) table[i]["w%"] = nb::float_(weights[i]);

    for (nb::dict& row : table) {
        row["conId"] = id_text(row["conId"]);
        for (const char* column : kDetailCols) row[column] = detail_cell(row[column]);
        for (const char* column : kSimpleCols) row[column] = money_cell(row[column]);
        row["position"] = quantity_cell(row["position"]);
        nb::dict record;  // in the columns' order
        nb::list cells;
        for (nb::handle name : names) {
            const nb::object v = row[name];
            record[name] = v;
            cells.append(missing(v) ? nb::object(nb::str("")) : v);
        }
        out.records.append(record);
        out.cells.append(cells);
    }
    for (const nb::object& label : labels) out.labels.append(label);
    out.labels.append(nb::str("Total"));
    out.columns = names;
    return out;
}

nb::object total_frame(nb::object df, bool costPrice) {
    if (nb::len(df) == 0) return nb::none();
    const nb::list columns = nb::borrow<nb::list>(df.attr("columns").attr("tolist")());
    std::vector<nb::object> labels;
    for (nb::handle label : df.attr("index").attr("tolist")()) labels.push_back(nb::borrow(label));
    std::vector<nb::dict> rows;
    for (nb::handle record : df.attr("to_dict")("records")) rows.push_back(nb::borrow<nb::dict>(record));
    const Totalled made = totalled(columns, labels, rows, costPrice);
    return vk::import("pandas").attr("DataFrame")(made.records, "index"_a = made.labels,
                                                  "columns"_a = made.columns);
}

}  // namespace velkor::positions
