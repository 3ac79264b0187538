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
using namespace vk::literals;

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

// float(v) of the interpreter, without it for a cell that holds a real.
double as_float(const cmd::Cell& v) {
    if (v.kind() == cmd::Cell::Real) return v.as_real();
    return nb::cast<double>(vk::builtin("float")(v.value()));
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

// How a column's cells are shown: as held, or as the display text of an id, a price (nothing
// when missing), money or a quantity.
enum class Shown : unsigned char { AsHeld, Id, Detail, Money, Quantity };

// A cell of `column` shown `how`: its printed line and, when `value` is given, the answer's value.
class Showing {
  public:
    void operator()(const cmd::Cell& v, Shown how, halvix::Column& column, nb::object* value) const {
        switch (how) {
            case Shown::Id:
                return text(id_text(v).as_text(), column, value);
            case Shown::Money:
                if (v.missing()) break;
                return text(cmd::money_text(as_float(v)), column, value);
            case Shown::Quantity:
                if (v.missing()) break;
                return text(cmd::quantity_text(as_float(v)), column, value);
            case Shown::Detail:
                if (v.missing()) break;
                [[fallthrough]];
            case Shown::AsHeld:
                column.add(printed_line(v));
                if (value != nullptr) *value = v.value();
                return;
        }
        column.add(halvix::object_text("", 0));
        if (value != nullptr) *value = blank_;
    }

  private:
    void text(const std::string& shown, halvix::Column& column, nb::object* value) const {
        column.add(halvix::object_text(shown));
        if (value != nullptr) *value = shown.empty() ? nb::object(blank_) : nb::object(vk::pystr(shown));
    }

    nb::str blank_{""};
};

// A row's cell at `place`; missing past the row's own cells (a column it lacks).
const cmd::Cell& cell_at(const Cells& row, std::size_t place) {
    static const cmd::Cell missing;
    return place < row.size() ? row[place] : missing;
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

    // Each figure read where the row holds it; a row's `%` as a number (a text there is none).
    Cells total(place.size());
    for (std::size_t i = 0; i < shown; ++i) total[i] = cmd::Cell::real(kNaN);
    bool allNonZero = true;
    for (const std::size_t column : totalled) {
        std::vector<double> numbers;
        numbers.reserve(rows.size());
        for (const Cells* row : rows) numbers.push_back(cell_at(*row, column).number());
        const double sum = sum_of(std::move(numbers));
        total[column] = cmd::Cell::real(sum);
        allNonZero = allNonZero && sum != 0.0;
    }
    // The Total percent is value against cost over their mean, unless a total is zero.
    const double totalValue = total[value].number(), totalCost = total[cost].number();
    if (allNonZero && totalValue + totalCost != 0.0)
        total[percent] = cmd::Cell::real((totalValue - totalCost) / ((totalValue + totalCost) / 2) * 100);
    const std::size_t count = rows.size() + 1;  // every row, then the Total row
    auto row_at = [&](std::size_t r) -> const Cells& { return r < rows.size() ? *rows[r] : total; };

    // `w%`: each row's percent weighted by its share of the total cost (signed as that total);
    // zeros when the total cost is zero or no number.
    std::vector<double> weights;
    for (std::size_t r = 0; r < count; ++r) {
        const Cells& row = row_at(r);
        const double weight =
            std::fabs(totalCost) > 0
                ? cell_at(row, percent).number() * std::fabs(cell_at(row, cost).number()) / totalCost
                : 0.0;
        weights.push_back(weight);
    }
    if (std::fabs(totalCost) > 0) weights.back() = sum_of({weights.begin(), weights.end() - 1});

    std::vector<Shown> how(shown, Shown::AsHeld);
    auto shown_as = [&](std::size_t column, Shown way) {
        if (column < shown) how[column] = way;
    };
    for (const std::size_t column : detail) shown_as(column, Shown::Detail);
    for (const std::size_t column : simple) shown_as(column, Shown::Money);
    shown_as(position, Shown::Quantity);
    shown_as(conId, Shown::Id);

    nb::list keys;
    for (std::size_t i = 0; i < shown; ++i) keys.append(nb::str(names[i].c_str()));
    std::vector<nb::handle> key_at(keys.begin(), keys.end());
    nb::dict blank;  // a record's keys in the columns' order, each row's copied from it
    for (const nb::handle key : keys) blank[key] = nb::none();
    halvix::TextTable& printed = out.printed;
    printed.index.add({});
    for (const nb::object& label : labels) printed.index.add(halvix::line_of(text(nb::str(label))));
    printed.index.add(halvix::line_of("Total"));
    printed.columns.resize(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        printed.columns[i].lines.reserve(count + 1);
        printed.columns[i].add(halvix::line_of(names[i]));
    }
    const Showing show;
    std::vector<nb::object> values(shown);
    for (std::size_t r = 0; r < count; ++r) {
        const Cells& row = row_at(r);
        const cmd::Cell percentCell = cmd::Cell::real(cell_at(row, percent).number());
        const cmd::Cell weightCell = cmd::Cell::real(weights[r]);
        if (way.shown != nullptr && r < way.at->size()) {
            const std::size_t from = (*way.at)[r] + 1;  // past the header
            for (std::size_t i = 0; i < shown; ++i) {
                if (i == weighted)
                    show(weightCell, how[i], printed.columns[i], nullptr);
                else
                    printed.columns[i].add(way.shown->columns[i].lines[from]);
            }
            continue;
        }
        const bool answered = way.answered;
        for (std::size_t i = 0; i < shown; ++i) {
            const cmd::Cell& v = i == weighted ? weightCell : (i == percent ? percentCell : cell_at(row, i));
            show(v, how[i], printed.columns[i], answered ? &values[i] : nullptr);
        }
        if (!answered) continue;
        nb::dict record = nb::borrow<nb::dict>(blank.attr("copy"_id)());
        for (std::size_t i = 0; i < shown; ++i) record[key_at[i]] = std::move(values[i]);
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
