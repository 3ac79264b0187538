// The spread finder: option positions of one symbol and expiry that could be closed together.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <halvix/frame.hpp>

#include "velkor/cmds/portfolio/positions/positions.hpp"

namespace velkor::positions {
using namespace nb::literals;

namespace {

bool is_option_type(const std::string& type) {
    return type == "OPT" || type == "FOP";
}

// A cell of the group's key columns as text; false when the row has no text there.
bool cell_text(const Cells& row, Column column, std::string& out) {
    const cmd::Cell& cell = row[column];
    if (cell.kind() == cmd::Cell::Text) {
        out = cell.as_text();
        return true;
    }
    if (cell.kind() != cmd::Cell::Object || !nb::isinstance<nb::str>(cell.as_object())) return false;
    out = vk::str(cell.as_object());
    return true;
}

// The option type, symbol and expiry of a row; false for any other row.
bool option_key(const Cells& row, std::tuple<std::string, std::string, std::string>& key) {
    auto& [type, sym, date] = key;
    return cell_text(row, kType, type) && is_option_type(type) && cell_text(row, kSym, sym) &&
           cell_text(row, kDate, date);
}

}  // namespace

void find_spreads(nb::handle state, const std::vector<const Cells*>& rows, const halvix::TextTable& printed,
                  const std::vector<HeldName>& held) {
    // A symbol and expiry with two options of one type lists every option of the two.
    std::map<std::tuple<std::string, std::string, std::string>, int> counts;
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> spreads, options;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::tuple<std::string, std::string, std::string> key;
        if (!option_key(*rows[i], key)) continue;
        const std::pair<std::string, std::string> named{std::get<1>(key), std::get<2>(key)};
        options[named].push_back(i);
        if (++counts[key] == 2) spreads[named];
    }
    if (spreads.empty()) return;
    // Each symbol's option contracts, read once for all of its groups, and the host's price of
    // closing them, asked once for all of them: the same list in the same step of the loop has the
    // same price (asked again for each group, three thousand options priced eight times took
    // 20 ms of the table).
    std::map<std::string, nb::list, std::less<>> held_options;
    for (const HeldName& position : held)
        if (is_option_type(position.type)) held_options[position.symbol].append(position.contract);
    std::map<std::string, nb::object, std::less<>> closing_sides;
    for (auto& [key, at] : spreads) {
        at = options[key];
        const auto& [sym, date] = key;
        std::vector<nb::object> labels;
        std::vector<const Cells*> group;
        for (std::size_t i : at) {
            labels.emplace_back(nb::int_(i));
            group.push_back(rows[i]);
        }
        const Totalled table = totalled(kColumnNames, labels, group,
                                        {.costPrice = true, .answered = false, .shown = &printed, .at = &at});
        halvix::print_table(table.printed, "[" + sym + "] Potential Spread Identified");

        auto side = closing_sides.find(sym);
        if (side == closing_sides.end()) {
            const auto found = held_options.find(sym);
            const nb::object matching =
                vk::builtin("list")(found == held_options.end() ? nb::list() : found->second);
            side = closing_sides.emplace(sym, state.attr("orderPriceForSpread")(matching, 0)).first;
        }
        vk::log::info("Potential Closing Side: {}", side->second);
    }
}

}  // namespace velkor::positions
