// The Total row of a positions table, the percent of the whole holding, the weighted percent
// `w%`, and the display text of the money, quantity and id columns: over the rows as the command
// holds them (native cells under named columns), in one pass without pandas, each figure as the
// pandas table it replaces made it (its sums numpy's, over the numbers of a column, NaN left out).
#include <algorithm>
#include <cmath>
#include <limits>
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

// The table's columns by name: those shown, then any the totals read that it lacks (missing in
// every row, as a frame's absent column reads).
class Places {
  public:
    explicit Places(std::vector<std::string> names) : names_(std::move(names)) {}
    std::size_t operator()(std::string_view name) {
        const auto found = std::ranges::find(names_, name);
        if (found != names_.end()) return static_cast<std::size_t>(found - names_.begin());
        names_.emplace_back(name);
        return names_.size() - 1;
    }
    std::size_t size() const noexcept { return names_.size(); }

  private:
    std::vector<std::string> names_;
};

cmd::Cell id_text(const cmd::Cell& v) {
    if (v.missing()) return cmd::Cell::text("");
    long long whole = 0;
    if (v.kind() == cmd::Cell::Object && nb::isinstance<nb::int_>(v.as_object()) &&
        nb::try_cast(v.as_object(), whole))
        return cmd::Cell::text(whole == 0 ? "" : std::to_string(whole));
    const nb::object value = v.value();
    if (!vk::truthy(value)) return cmd::Cell::text("");
    return cmd::Cell::text(text(nb::str(vk::builtin("int")(value))));
}

cmd::Cell detail_cell(const cmd::Cell& v) {
    return v.missing() ? cmd::Cell::text("") : v;
}

// float(v) of the interpreter, without it for a cell that holds a real.
double as_float(const cmd::Cell& v) {
    if (v.kind() == cmd::Cell::Real) return v.as_real();
    return nb::cast<double>(vk::builtin("float")(v.value()));
}

cmd::Cell money_cell(const cmd::Cell& v) {
    return cmd::Cell::text(v.missing() ? "" : cmd::money_text(as_float(v)));
}

cmd::Cell quantity_cell(const cmd::Cell& v) {
    return cmd::Cell::text(v.missing() ? "" : cmd::quantity_text(as_float(v)));
}

// The cell as the printed table shows it: nothing for a missing one.
halvix::Line printed_line(const cmd::Cell& v) {
    if (v.missing()) return halvix::object_text("", 0);
    switch (v.kind()) {
        case cmd::Cell::Text:
            return halvix::object_text(v.as_text());
        case cmd::Cell::Real:
            return halvix::float_text(v.as_real());
        default:
            return halvix::cell_text(v.value());
    }
}

// numpy's sum of the numbers, NaN counted as nothing (pairwise: the bits the frame's sum had).
double sum_of(std::vector<double> values) {
    for (double& v : values)
        if (std::isnan(v)) v = 0.0;
    const nb::bytes raw(values.data(), values.size() * sizeof(double));
    const nb::object array = vk::attr_path<"numpy.frombuffer">()(raw, "dtype"_a = "float64");
    return nb::cast<double>(array.attr("sum")());
}

}  // namespace

Totalled totalled(const std::vector<std::string>& columns, const std::vector<nb::object>& labels,
                  const std::vector<const Cells*>& rows, TotalWay way) {
    Totalled out;
    if (rows.empty()) return out;
    std::vector<const char*> totalCols(std::begin(kTotalCols), std::end(kTotalCols));
    if (way.costPrice) {
        totalCols.push_back("averageCost");
        totalCols.push_back("marketPrice");
    }
    std::vector<std::string> names = columns;
    if (std::ranges::find(names, "w%") == names.end()) names.emplace_back("w%");
    const std::size_t shown = names.size();
    Places place(names);
    const std::size_t percent = place("%"), cost = place("totalCost"), value = place("marketValue"),
                      weighted = place("w%");
    std::vector<std::size_t> totalled;
    for (const char* column : totalCols) totalled.push_back(place(column));
    std::vector<std::size_t> simple, detail;
    for (const char* column : kSimpleCols) simple.push_back(place(column));
    for (const char* column : kDetailCols) detail.push_back(place(column));
    const std::size_t conId = place("conId"), position = place("position");

    std::vector<Cells> table;  // every row, then the Total row
    table.reserve(rows.size() + 1);
    for (const Cells* row : rows) {
        Cells& copy = table.emplace_back(*row);
        copy.resize(place.size());
        copy[percent] = cmd::Cell::real(copy[percent].number());
    }
    Cells total(place.size());
    for (std::size_t i = 0; i < shown; ++i) total[i] = cmd::Cell::real(kNaN);
    bool allNonZero = true;
    for (const std::size_t column : totalled) {
        std::vector<double> numbers;
        numbers.reserve(table.size());
        for (const Cells& row : table) numbers.push_back(row[column].number());
        const double sum = sum_of(std::move(numbers));
        total[column] = cmd::Cell::real(sum);
        allNonZero = allNonZero && sum != 0.0;
    }
    // The Total percent is value against cost over their mean, unless a total is zero.
    const double totalValue = total[value].number(), totalCost = total[cost].number();
    if (allNonZero && totalValue + totalCost != 0.0)
        total[percent] = cmd::Cell::real((totalValue - totalCost) / ((totalValue + totalCost) / 2) * 100);
    table.push_back(std::move(total));

    // `w%`: each row's percent weighted by its share of the total cost (signed as that total);
    // zeros when the total cost is zero or no number.
    std::vector<double> weights;
    for (const Cells& row : table) {
        const double weight = std::fabs(totalCost) > 0
                                  ? row[percent].number() * std::fabs(row[cost].number()) / totalCost
                                  : 0.0;
        weights.push_back(weight);
    }
    if (std::fabs(totalCost) > 0) weights.back() = sum_of({weights.begin(), weights.end() - 1});
    for (std::size_t i = 0; i < table.size(); ++i) table[i][weighted] = cmd::Cell::real(weights[i]);

    nb::list keys;
    for (std::size_t i = 0; i < shown; ++i) keys.append(nb::str(names[i].c_str()));
    halvix::TextTable& printed = out.printed;
    printed.index.add({});
    for (const nb::object& label : labels) printed.index.add(halvix::line_of(text(nb::str(label))));
    printed.index.add(halvix::line_of("Total"));
    printed.columns.resize(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        printed.columns[i].lines.reserve(table.size() + 1);
        printed.columns[i].add(halvix::line_of(names[i]));
    }
    for (std::size_t r = 0; r < table.size(); ++r) {
        Cells& row = table[r];
        if (way.shown != nullptr && r < way.at->size()) {
            const std::size_t from = (*way.at)[r] + 1;  // past the header
            for (std::size_t i = 0; i < shown; ++i)
                printed.columns[i].add(i == weighted ? printed_line(money_cell(row[weighted]))
                                                     : way.shown->columns[i].lines[from]);
            continue;
        }
        row[conId] = id_text(row[conId]);
        for (const std::size_t column : detail) row[column] = detail_cell(row[column]);
        for (const std::size_t column : simple) row[column] = money_cell(row[column]);
        row[position] = quantity_cell(row[position]);
        for (std::size_t i = 0; i < shown; ++i) printed.columns[i].add(printed_line(row[i]));
        if (!way.answered) continue;
        nb::dict record;  // in the columns' order
        for (std::size_t i = 0; i < shown; ++i) record[keys[i]] = row[i].value();
        out.records.append(record);
    }
    for (const nb::object& label : labels) out.labels.append(label);
    out.labels.append(nb::str("Total"));
    out.columns = keys;
    return out;
}

nb::object total_frame(nb::object df, bool costPrice) {
    if (nb::len(df) == 0) return nb::none();
    std::vector<std::string> columns;
    for (nb::handle name : df.attr("columns").attr("tolist")()) columns.push_back(text(nb::str(name)));
    std::vector<nb::object> labels;
    for (nb::handle label : df.attr("index").attr("tolist")()) labels.push_back(nb::borrow(label));
    std::vector<Cells> rows;
    const nb::list names = nb::borrow<nb::list>(df.attr("columns").attr("tolist")());
    for (nb::handle record : df.attr("to_dict")("records")) {
        Cells& row = rows.emplace_back();
        for (nb::handle name : names) row.push_back(cmd::Cell::of(record[name]));
    }
    std::vector<const Cells*> held;
    for (const Cells& row : rows) held.push_back(&row);
    const Totalled made = totalled(columns, labels, held, {.costPrice = costPrice});
    return vk::import("pandas").attr("DataFrame")(made.records, "index"_a = made.labels,
                                                  "columns"_a = made.columns);
}

}  // namespace velkor::positions
