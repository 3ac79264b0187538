// The report's quote sections: prices, sizes and volatilities; a combination's legs and its
// quote syntax; how bid, ask and last last moved, the spread and the halt warning.
#include <algorithm>
#include <cmath>
#include <string_view>

#include <velkor/cmds/kit/kit.hpp>

#include "report.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::info {
namespace {

bool is_finite_number(nb::handle value) {
    return (nb::isinstance<nb::float_>(value) || nb::isinstance<nb::int_>(value)) &&
           std::isfinite(nb::cast<double>(vk::builtin("float")(value)));
}

// A size as a whole number when it is one (300.0 -> 300), else unchanged (0.5).
nb::object plain_size(nb::handle size) {
    if (is_finite_number(size)) {
        nb::object whole = vk::builtin("int")(size);
        if (whole.equal(size)) return whole;
    }
    return nb::borrow(size);
}

}  // namespace

void quote_lines(Report& report) {
    const nb::object t = report.ticker;
    nb::dict& item = report.item;
    for (const char* name : {"bid", "ask", "last"})
        if (is_set(t.attr(name))) item[name] = t.attr(name);
    if (is_set(t.attr("bid")) && is_set(t.attr("ask"))) item["spread"] = t.attr("ask") - t.attr("bid");
    // A size that has not arrived (NaN) has no whole-number form: it is left out.
    for (const char* name : {"bidSize", "askSize", "lastSize", "volume", "openInterest"}) {
        nb::object value =
            std::string_view(name) == "openInterest" ? product::open_interest(t) : t.attr(name);
        if (is_set(value) && is_finite_number(value)) item[name] = vk::builtin("int")(value);
    }
    const nb::object hist = t.attr("histVolatility");
    const nb::object implied = t.attr("impliedVolatility");
    if (is_set(hist)) {
        vk::log::info("[{}] Historical Volatility: {:,.{}f}", report.label, hist, report.digits);
        item["histVolatility"] = hist;
    }
    if (is_set(implied)) {
        vk::log::info("[{}] Implied Volatility: {:,.{}f}", report.label, implied, report.digits);
        item["impliedVolatility"] = implied;
    }
    if (is_set(hist) && is_set(implied)) {
        const double h = nb::cast<double>(vk::builtin("float")(hist));
        const double i = nb::cast<double>(vk::builtin("float")(implied));
        const bool rising = h < i;
        const double change = rising ? 100 * (i / h - 1) : 100 * (h / i - 1);
        if (rising)
            vk::log::info("[{}] Volatility: RISING ({:,.{}f} %)", report.label, change, report.digits);
        else
            vk::log::info("[{}] Volatility: FALLING ({:,.{}f} %)", report.label, change, report.digits);
        item["volatilityTrend"] = rising ? "RISING" : "FALLING";
        item["volatilityChange"] = change;
    }
    if (is_set(t.attr("last")))
        vk::log::info("[{}] Last: ${:,.{}f} x {}", report.label, t.attr("last"), report.digits,
                      plain_size(t.attr("lastSize")));
    // What has not come (NaN) is said, not left for the reader to infer from a missing line (a 0
    // has come: the gateway's word for no bid); an index has no book, so its bid and ask never
    // come and are not missed.
    const bool book = !report.contract.attr("secType").equal(nb::str("IND"));
    nb::list missing;
    for (const char* name : {"bid", "ask", "last"}) {
        const nb::object value = t.attr(name);
        const bool absent =
            value.is_none() || (nb::isinstance<nb::float_>(value) && std::isnan(nb::cast<double>(value)));
        if ((book || std::string_view(name) == "last") && absent) missing.append(nb::str(name));
    }
    if (nb::len(missing))
        vk::log::info("[{}] Not arrived yet: {}", report.label, nb::str(", ").attr("join")(missing));
}

nb::object combo_leg_contracts(const Report& report) {
    const nb::object contract = report.ticker.attr("contract");
    if (!nb::isinstance(contract, vk::cached<"ib_async.Bag">())) return nb::none();
    const nb::object legs = contract.attr("comboLegs");
    vk::log::info("Bag has {} legs:", nb::len(legs));
    nb::list bare;
    for (nb::handle leg : legs) bare.append(vk::cached<"ib_async.Contract">()("conId"_a = leg.attr("conId")));
    return bare;
}

namespace {

nb::object quote_syntax(nb::handle legs) {
    nb::list words;
    for (nb::handle leg : legs) {
        for (const char* field : {"action", "ratio", "conId"})
            words.append(vk::builtin("str")(leg.attr(field)));
    }
    return nb::str(" ").attr("join")(words);
}

}  // namespace

void combo_lines(Report& report, nb::handle qualified) {
    const nb::object legs = report.ticker.attr("contract").attr("comboLegs");
    nb::list answer = qualified.is_none() ? nb::list() : nb::borrow<nb::list>(vk::builtin("list")(qualified));
    nb::list bagLegs;
    const size_t pairs = std::min(nb::len(legs), nb::len(answer));
    for (size_t i = 0; i < pairs; ++i) {
        nb::object leg = legs[i];
        nb::object legContract = answer[i];
        // A leg the host could not resolve is named by nothing.
        nb::object local = legContract.is_none() ? nb::object(nb::str("")) : legContract.attr("localSymbol");
        vk::log::info("    {:>4} {:>3} {:<} ({:<})", leg.attr("action"), leg.attr("ratio"), local,
                      local.attr("replace")(" ", ""));
        bagLegs.append(product::answer({{"action", leg.attr("action")},
                                        {"ratio", leg.attr("ratio")},
                                        {"conId", leg.attr("conId")},
                                        {"localSymbol", local}}));
    }
    report.item["bagLegs"] = bagLegs;
    vk::log::info("{}", quote_syntax(legs));
    report.item["bagQuoteSyntax"] = quote_syntax(legs);
}

namespace {

// One price's last move: "[SYM] BID tick UP ($0.01) @ $150.23 x 300 on 3 exchanges".
void tick_line(const Report& report, nb::handle current, nb::handle prev, const char* name,
               nb::handle exchanges = nb::none(), nb::handle size = nb::none()) {
    if (!is_set(current) || !is_set(prev)) return;
    const nb::object difference = current - prev;
    const double d = nb::cast<double>(vk::builtin("float")(difference));
    const char* movement = d > 0 ? "UP" : d < 0 ? "DOWN" : "FLAT";
    nb::object suffix = nb::str("");
    if (!exchanges.is_none() && vk::truthy(exchanges)) {
        // Without a size that has arrived, the suffix names the price and exchanges only.
        if (is_finite_number(size))
            suffix = nb::str(" @ ${:,.{}f} x {:,} on {} exchanges")
                         .attr("format")(current, report.digits, plain_size(size), nb::len(exchanges));
        else
            suffix = nb::str(" @ ${:,.{}f} on {} exchanges")
                         .attr("format")(current, report.digits, nb::len(exchanges));
    }
    vk::log::info("[{}] {} tick {} (${:,.{}f}){}", report.label, name, movement, difference, report.digits,
                  suffix);
}

}  // namespace

void tick_lines(Report& report) {
    const nb::object t = report.ticker;
    tick_line(report, t.attr("bid"), t.attr("prevBid"), "BID", t.attr("bidExchange"), t.attr("bidSize"));
    tick_line(report, t.attr("ask"), t.attr("prevAsk"), "ASK", t.attr("askExchange"), t.attr("askSize"));
    tick_line(report, t.attr("last"), t.attr("prevLast"), "LAST");
    if (is_set(t.attr("bid")) && is_set(t.attr("ask"))) {
        const nb::object spread = t.attr("ask") - t.attr("bid");
        vk::log::info("[{}] Spread: ${:,.{}f} (± ${:,.{}f})", report.label, spread, report.digits,
                      spread / nb::int_(2), report.digits);
    }
    // Only a positive indicator is a halt: NaN (not arrived) and negative values are not.
    const nb::object halted = t.attr("halted");
    const bool number = nb::isinstance<nb::float_>(halted) || nb::isinstance<nb::int_>(halted);
    if (number && nb::cast<double>(vk::builtin("float")(halted)) > 0) {
        vk::log::warning("[{}] IS HALTED!", report.label);
        report.item["halted"] = true;
    }
}

}  // namespace velkor::info
