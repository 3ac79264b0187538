// The spread finder: option positions of one symbol and expiry that could be closed together.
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

// A cell of the sort's key columns as text; false when the row has no value there.
bool cell_text(nb::handle v, std::string& out) {
    if (!nb::isinstance<nb::str>(v)) return false;
    out = vk::str(v);
    return true;
}

}  // namespace

void find_spreads(nb::handle state, nb::handle df, nb::handle backQuickRef) {
    const nb::list types = nb::borrow<nb::list>(df["type"].attr("tolist")());
    const nb::list syms = nb::borrow<nb::list>(df["sym"].attr("tolist")());
    const nb::list dates = nb::borrow<nb::list>(df["date"].attr("tolist")());
    std::map<std::tuple<std::string, std::string, std::string>, int> counts;
    for (size_t i = 0; i < nb::len(types); ++i) {
        std::string type, sym, date;
        if (cell_text(types[i], type) && cell_text(syms[i], sym) && cell_text(dates[i], date))
            ++counts[{type, sym, date}];
    }
    std::set<std::pair<std::string, std::string>> spreads;
    for (const auto& [key, count] : counts)
        if (is_option_type(std::get<0>(key)) && count > 1)
            spreads.emplace(std::get<1>(key), std::get<2>(key));

    for (const auto& [sym, date] : spreads) {
        nb::list labels;
        const nb::object index = df.attr("index");
        for (size_t i = 0; i < nb::len(types); ++i) {
            std::string type, s, d;
            if (cell_text(types[i], type) && is_option_type(type) && cell_text(syms[i], s) && s == sym &&
                cell_text(dates[i], d) && d == date)
                labels.append(index[i]);
        }
        const nb::object group = total_frame(df.attr("loc")[labels].attr("copy")(), true);
        const std::string caption = "[" + sym + "] Potential Spread Identified";
        halvix::printFrame(printable(group), caption);

        nb::list matching;
        for (nb::handle triple : backQuickRef) {
            const std::string type = text(triple[0]);
            if (is_option_type(type) && text(triple[1]) == sym) matching.append(triple[2]);
        }
        const nb::object answer = state.attr("orderPriceForSpread")(matching, 0);
        vk::log::info("Potential Closing Side: {}", answer);
    }
}

}  // namespace velkor::positions
