// The `report` command: the order manager's position groups, each shown once with its
// positions, trade ages, and the opening, closing, entry and exit orders it would send at the
// stop percentage (the last word when it reads as a number); then one summary table with live
// mid prices, answered as records with each group's legs.
//
// Group keys are qualified one at a time; a key that fails to qualify is logged and skipped
// (a cancellation is not caught). Every price uses the decimals of the first qualified contract.
#include <string>
#include <vector>

#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Show position details and trade history using OrderMgr logged records.

    Usage:
        report [symbols...] [stopPct]

    Arguments:
        * symbols: One or more symbols to filter by (optional)
        * stopPct: Stop loss percentage (optional). Default: 10%

    Examples:
        # Show full position report
        report

        # Show with custom stop loss
        report 10

        # Filter by symbol
        report NVDA

        # Filter by multiple symbols
        report NVDA TSLA

        # Filter by symbol with custom stop loss
        report NVDA 5
    )";

// The midpoint of the live quote of a contract id, NaN without one.
nb::object live_price(nb::handle state, nb::handle key) {
    nb::object quoteKey = state.attr("contractIdsToQuoteKeysMappings").attr("get")(key);
    nb::object quote = state.attr("quoteState").attr("get")(quoteKey);
    if (!quote.is_none()) {
        nb::object bid = quote.attr("bid"), ask = quote.attr("ask");
        if (!bid.is_none() && !ask.is_none()) return (bid + ask) / nb::int_(2);
    }
    return vk::import("numpy").attr("nan");
}

// Reads the last word as the stop percentage (Python's float() rules) and drops it.
void take_stop_percentage(nb::handle self) {
    nb::list symbols = nb::list(self.attr("symbols"));
    if (nb::len(symbols) == 0) return;
    nb::object number;
    try {
        number = vk::builtin("float")(symbols[nb::len(symbols) - 1]);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    self.attr("stopPct") = number / nb::int_(100);
    symbols.attr("pop")();
    self.attr("symbols") = symbols;
}

nb::object format_with(nb::handle value, const std::string& spec) {
    return vk::builtin("format")(value, nb::str(spec.c_str()));
}

void check(bool ok) {
    if (!ok) vk::raise(PyExc_AssertionError, "");
}

using Groups = std::vector<std::pair<nb::object, nb::object>>;

// The contract of a group's id, or why it cannot be had (an error, or None from the host).
vk::Coro qualified_contract(nb::object state, nb::object key) {
    nb::handle Contract = vk::import("ib_async").attr("Contract");
    try {
        nb::object answer = co_await state.attr("qualify")(Contract("conId"_a = key));
        nb::object found = answer[0];
        // An id the host cannot resolve (answered as asked, without its contract): as
        // unresolvable as an error.
        if (!product::is_qualified(found)) co_return nb::make_tuple(nb::none(), "no contract for this id");
        co_return nb::make_tuple(found, nb::none());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        co_return nb::make_tuple(nb::none(), nb::str(e.value()));
    }
}

// Qualifies every group's id: answers (id -> contract, the ids that could not be resolved).
vk::Coro resolve_contracts(nb::object state, nb::object groups) {
    nb::dict conIdMap;
    nb::list expired;
    for (nb::handle key : nb::list(groups.attr("keys")())) {
        const nb::object found = co_await qualified_contract(state, nb::borrow(key));
        if (found[1].is_none()) {
            conIdMap[key] = found[0];
        } else {
            vk::log::warning("Contract {} is expired or unresolvable, skipping: {}", key, found[1]);
            expired.append(key);
        }
    }
    co_return nb::make_tuple(conIdMap, expired);
}

// The groups left to report: resolved ones, and with symbols typed, those holding one of them.
Groups groups_to_report(nb::handle groups, nb::handle expired, nb::handle conIdMap, nb::handle words) {
    Groups kept;
    const nb::object gone = vk::builtin("set")(expired);  // each id looked up, not the list walked
    for (nb::handle item : groups.attr("items")())
        if (!vk::contains(gone, item[0])) kept.emplace_back(item[0], item[1]);
    const nb::list symbols = nb::list(words);
    if (nb::len(symbols) == 0) return kept;
    nb::set wanted;
    for (nb::handle word : symbols) wanted.add(product::upper(word));
    Groups matching;
    for (auto& [id, group] : kept) {
        for (nb::handle position : group.attr("positions")) {
            nb::object contract = conIdMap.attr("get")(position.attr("key"));
            if (contract.is_none()) continue;
            if (vk::contains(wanted, product::upper(contract.attr("symbol")))) {
                matching.emplace_back(id, group);
                break;
            }
        }
    }
    return matching;
}

// What every group's lines share: the price format, the stop percentages, the clock.
struct Style {
    std::string priceSpec;
    nb::object stopPct, stopText, negStop, negText, now;
};

Style style_of(nb::handle self, nb::handle state, nb::handle conIdMap) {
    nb::object first = conIdMap.attr("values")().attr("__iter__")().attr("__next__")();
    const std::string digits = vk::str(nb::str(state.attr("decimals")(first)));
    nb::object stopPct = self.attr("stopPct");
    nb::object negStop = -stopPct;
    return {",." + digits + "f",
            stopPct,
            format_with(stopPct * nb::int_(100), ">6,.2f"),
            negStop,
            format_with(negStop * nb::int_(100), ">6,.2f"),
            product::now_eastern(state)};
}

// One group's name (its legs, " :: " between them) and its trade lines; marks its legs presented.
std::pair<std::string, std::string> describe_group(nb::handle key, nb::handle group, nb::handle conIdMap,
                                                   const Style& style, nb::set& presented) {
    nb::handle Instant = vk::import("whenever").attr("Instant");
    nb::handle asDuration = vk::import("velkor.helpers").attr("as_duration");
    std::string name, trades;
    for (nb::handle position : group.attr("positions")) {
        nb::object pkey = position.attr("key");
        check(nb::isinstance<nb::int_>(pkey));
        nb::object c = conIdMap.attr("get")(pkey);
        if (c.is_none()) continue;
        name +=
            (name.empty() ? "" : " :: ") +
            vk::format("[{} {}] [qty {}] [avg ${}]", c.attr("secType"), c.attr("localSymbol"),
                       position.attr("qty"), format_with(position.attr("average_price"), style.priceSpec));
        presented.add(pkey);
        for (nb::handle trade : position.attr("trades").attr("values")()) {
            nb::object at = Instant.attr("from_timestamp")(trade.attr("timestamp").attr("timestamp")())
                                .attr("to_tz")("US/Eastern");
            nb::object age = (style.now - at).attr("total")("seconds");
            trades += (trades.empty() ? "" : "\n") +
                      vk::format("\t[key {}] [{}] [ord {}] {} @ ${} ({} ago)", key, c.attr("localSymbol"),
                                 trade.attr("orderid"), format_with(trade.attr("qty"), ","),
                                 format_with(trade.attr("average_price"), style.priceSpec), asDuration(age));
        }
    }
    return {name, trades};
}

// The legs of a group as the answer lists them.
nb::list group_legs(nb::handle group, nb::handle conIdMap) {
    nb::list legs;
    for (nb::handle position : group.attr("positions")) {
        nb::object c = conIdMap.attr("get")(position.attr("key"));
        if (c.is_none()) continue;
        legs.append(product::answer({{"symbol", c.attr("symbol")},
                                     {"localSymbol", c.attr("localSymbol")},
                                     {"conId", position.attr("key")},
                                     {"qty", position.attr("qty")},
                                     {"avg_price", position.attr("average_price")},
                                     {"commission", position.attr("total_commission")}}));
    }
    return legs;
}

void log_group(nb::handle key, nb::handle group, const std::string& name, const std::string& trades,
               const Style& style) {
    vk::log::info("[key {}] [{}]", key, vk::pystr(name));
    vk::log::info("[key {}] [{}] :: TRADES\n{}", key, vk::pystr(name), vk::pystr(trades));
    vk::log::info("[key {}] OPEN: {}", key, group.attr("open")("LIM"));
    vk::log::info("[key {}] CLOSE: {}", key, group.attr("close")("LIM"));
    vk::log::info("[key {}] ENTR ({} % max incr): {}", key, style.stopText,
                  group.attr("start")("stopPct"_a = style.stopPct, "algo"_a = "LIM"));
    vk::log::info("[key {}] EXIT ({} % max loss): {}", key, style.stopText,
                  group.attr("stop")("stopPct"_a = style.stopPct, "algo"_a = "LIM"));
    vk::log::info("[key {}] EXIT ({} % max wins): {}", key, style.negText,
                  group.attr("stop")("stopPct"_a = style.negStop, "algo"_a = "LIM"));
    vk::log::info("---");
}

// The summary table (printed) and the answer's records: each summary with its key, legs and stop.
nb::object report_records(nb::handle summaries, nb::handle legsData, nb::handle stopPct) {
    nb::object df = vk::import("pandas").attr("DataFrame").attr("from_dict")(summaries, "orient"_a = "index");
    halvix::printFrame(df.attr("convert_dtypes")(), "Groups Summary");
    nb::object records = df.attr("to_dict")("orient"_a = "records");
    size_t i = 0;
    for (nb::handle key : nb::borrow<nb::dict>(summaries).keys()) {
        nb::object record = records[i++];
        record["key"] = key;
        record["legs"] = legsData[key];
        record["stopPct"] = stopPct;
    }
    return records;
}

vk::Coro run(nb::object self) {
    take_stop_percentage(self);
    nb::object state = self.attr("state");
    nb::object groups = state.attr("ordermgr").attr("position_groups")();
    if (!vk::truthy(groups)) {
        vk::log::info("No saved positions to report!");
        co_return nb::list();
    }

    const nb::object resolved = co_await resolve_contracts(state, groups);
    const nb::object conIdMap = resolved[0], expired = resolved[1];
    if (nb::len(conIdMap) == 0) {
        vk::log::info("No valid contracts to report (all expired or unresolvable)!");
        co_return nb::list();
    }
    vk::log::info("Skipped {} expired contracts: {}", nb::len(expired), expired);

    const Groups kept = groups_to_report(groups, expired, conIdMap, self.attr("symbols"));
    if (kept.empty()) {
        vk::log::info("No valid position groups to report!");
        co_return nb::list();
    }

    const Style style = style_of(self, state, conIdMap);
    nb::object fetcher =
        nb::cpp_function([state](nb::handle key) { return live_price(state, key); }, "key"_a);
    nb::set presented;
    nb::dict summaries, legsData;
    for (const auto& [id, group] : kept) {
        if (vk::contains(presented, id)) continue;
        nb::object key = group.attr("key");
        check(!key.is_none());
        const auto [name, trades] = describe_group(key, group, conIdMap, style, presented);
        summaries[key] = group.attr("summary")("stopPct"_a = style.stopPct, "priceFetcher"_a = fetcher);
        legsData[key] = group_legs(group, conIdMap);
        log_group(key, group, name, trades, style);
    }
    co_return product::answer(
        {{"result", product::answer({{"report", report_records(summaries, legsData, style.stopPct)}})}});
}

}  // namespace

VK_MODULE(report, m) {
    nb::object listOfStr = vk::builtin("list").attr("__class_getitem__")(vk::builtin("str"));
    cmd::Command(m, "IOpOrderReport", {"report"})
        .doc(kHelp)
        .gateway()
        .field("stopPct", nb::float_(0.1))
        .arg("*symbols", {.fallback = nb::list(), .annotation = listOfStr})
        .run(&run);
}
