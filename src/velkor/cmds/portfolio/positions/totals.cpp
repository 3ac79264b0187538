// totalFrame: the Total row of a positions table, the percent of the whole holding, the
// weighted percent `w%`, and the display text of the money, quantity and id columns.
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

bool missing(nb::handle v) {
    if (v.is_none()) return true;
    if (nb::isinstance<nb::float_>(v)) return std::isnan(nb::cast<double>(v));
    if (nb::isinstance<nb::str>(v)) return false;
    return vk::truthy(vk::import("pandas").attr("isna")(v));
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

void map_column(nb::object& df, const char* column, nb::object (*fn)(nb::handle)) {
    df[column] = df[column].attr("map")(nb::cpp_function(fn));
}

nb::object numbers(nb::handle column) {
    return vk::import("pandas").attr("to_numeric")(column, "errors"_a = "coerce");
}

// `w%`: each row's percent weighted by its share of the total cost (signed as that total);
// zeros when the total cost is zero or a cell is no number.
void weighted_percent(nb::object& df) {
    const nb::object total = nb::str("Total");
    try {
        const double cost = vk::to_double(df.attr("loc")[nb::make_tuple(total, "totalCost")]);
        if (std::fabs(cost) > 0) {
            const nb::object percent = numbers(df["%"]);
            const nb::object weights = percent * numbers(df["totalCost"]).attr("abs")() / nb::float_(cost);
            df["w%"] = weights;
            const nb::object rows = weights.attr("iloc")[nb::slice(nb::none(), nb::int_(-1), nb::none())];
            df.attr("loc")[nb::make_tuple(total, "w%")] = rows.attr("sum")();
            return;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    df["w%"] = nb::float_(0.0);
}

}  // namespace

nb::object total_frame(nb::object df, bool costPrice) {
    if (nb::len(df) == 0) return nb::none();
    std::vector<const char*> totalCols(std::begin(kTotalCols), std::end(kTotalCols));
    if (costPrice) {
        totalCols.push_back("averageCost");
        totalCols.push_back("marketPrice");
    }
    nb::dict sums;
    bool allNonZero = true;
    for (const char* column : totalCols) {
        const nb::object sum = numbers(df[column]).attr("sum")();
        sums[column] = sum;
        allNonZero = allNonZero && vk::to_double(sum) != 0.0;
    }
    const nb::object total = nb::str("Total");
    df["%"] = numbers(df["%"]).attr("astype")("float64");  // takes the Total percent below
    df.attr("loc")[total] = vk::import("pandas").attr("Series")(sums);

    // The Total percent is value against cost over their mean, unless a total is zero.
    const double value = vk::to_double(sums["marketValue"]), cost = vk::to_double(sums["totalCost"]);
    if (allNonZero && value + cost != 0.0)
        df.attr("loc")[nb::make_tuple(total, "%")] = nb::float_((value - cost) / ((value + cost) / 2) * 100);
    weighted_percent(df);

    map_column(df, "conId", &id_text);
    for (const char* column : kDetailCols) map_column(df, column, &detail_cell);
    for (const char* column : kSimpleCols) map_column(df, column, &money_cell);
    map_column(df, "position", &quantity_cell);
    return df;
}

}  // namespace velkor::positions
