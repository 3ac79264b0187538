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
#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp =
    "Show position details and trade history using OrderMgr logged records.\n"
    "\n"
    "    Usage:\n"
    "        report [symbols...] [stopPct]\n"
    "\n"
    "    Arguments:\n"
    "        * symbols: One or more symbols to filter by (optional)\n"
    "        * stopPct: Stop loss percentage (optional). Default: 10%\n"
    "\n"
    "    Examples:\n"
    "        # Show full position report\n"
    "        report\n"
    "\n"
    "        # Show with custom stop loss\n"
    "        report 10\n"
    "\n"
    "        # Filter by symbol\n"
    "        report NVDA\n"
    "\n"
    "        # Filter by multiple symbols\n"
    "        report NVDA TSLA\n"
    "\n"
    "        # Filter by symbol with custom stop loss\n"
    "        report NVDA 5\n"
    "    ";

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

vk::Coro run(nb::object self) {
    take_stop_percentage(self);
    nb::object state = self.attr("state");
    nb::object groups = state.attr("ordermgr").attr("position_groups")();
    if (!vk::truthy(groups)) {
        vk::log::info("No saved positions to report!");
        co_return nb::list();
    }

    nb::dict conIdMap;
    nb::list expired;
    nb::handle Contract = vk::import("ib_async").attr("Contract");
    for (nb::handle key : nb::list(groups.attr("keys")())) {
        nb::object answer;
        std::string failure;
        bool failed = false;
        try {
            answer = co_await state.attr("qualify")(Contract("conId"_a = key));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed = true;
            failure = vk::str(nb::str(e.value()));
        }
        if (!failed) {
            try {
                nb::object found = answer[0];
                // The host answers None for an id it cannot resolve: as unresolvable as an error.
                if (found.is_none()) {
                    failed = true;
                    failure = "no contract for this id";
                } else {
                    conIdMap[key] = found;
                }
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failed = true;
                failure = vk::str(nb::str(e.value()));
            }
        }
        if (failed) {
            vk::log::warning("Contract {} is expired or unresolvable, skipping: {}", key, vk::pystr(failure));
            expired.append(key);
        }
    }
    if (nb::len(conIdMap) == 0) {
        vk::log::info("No valid contracts to report (all expired or unresolvable)!");
        co_return nb::list();
    }
    vk::log::info("Skipped {} expired contracts: {}", nb::len(expired), expired);

    std::vector<std::pair<nb::object, nb::object>> kept;
    for (nb::handle item : groups.attr("items")())
        if (!vk::contains(expired, item[0])) kept.emplace_back(item[0], item[1]);

    nb::list symbols = nb::list(self.attr("symbols"));
    if (nb::len(symbols) > 0) {
        nb::set wanted;
        for (nb::handle word : symbols) wanted.add(word.attr("upper")());
        std::vector<std::pair<nb::object, nb::object>> matching;
        for (auto& [id, group] : kept) {
            for (nb::handle position : group.attr("positions")) {
                nb::object contract = conIdMap.attr("get")(position.attr("key"));
                if (contract.is_none()) continue;
                if (vk::contains(wanted, contract.attr("symbol").attr("upper")())) {
                    matching.emplace_back(id, group);
                    break;
                }
            }
        }
        kept = std::move(matching);
    }
    if (kept.empty()) {
        vk::log::info("No valid position groups to report!");
        co_return nb::list();
    }

    nb::object first = conIdMap.attr("values")().attr("__iter__")().attr("__next__")();
    const std::string digits = vk::str(nb::str(state.attr("decimals")(first)));
    const std::string priceSpec = ",." + digits + "f";
    nb::set presented;
    nb::dict summaries, legsData;
    nb::object now = state.attr("now");
    nb::handle Instant = vk::import("whenever").attr("Instant");
    nb::handle asDuration = vk::import("velkor.helpers").attr("as_duration");
    nb::object fetcher =
        nb::cpp_function([state](nb::handle key) { return live_price(state, key); }, "key"_a);
    nb::object stopPct = self.attr("stopPct");
    const nb::object stopText = format_with(stopPct * nb::int_(100), ">6,.2f");
    const nb::object negStop = -stopPct;
    const nb::object negText = format_with(negStop * nb::int_(100), ">6,.2f");

    for (auto& [id, group] : kept) {
        if (vk::contains(presented, id)) continue;
        nb::object key = group.attr("key");
        check(!key.is_none());
        std::vector<std::string> descriptions, tradeLines;
        nb::list legs;
        for (nb::handle position : group.attr("positions")) {
            nb::object pkey = position.attr("key");
            check(PyLong_Check(pkey.ptr()));
            nb::object c = conIdMap.attr("get")(pkey);
            if (c.is_none()) continue;
            descriptions.push_back(vk::format("[{} {}] [qty {}] [avg ${}]", c.attr("secType"),
                                              c.attr("localSymbol"), position.attr("qty"),
                                              format_with(position.attr("average_price"), priceSpec)));
            presented.add(pkey);
            for (nb::handle trade : position.attr("trades").attr("values")()) {
                nb::object at = Instant.attr("from_timestamp")(trade.attr("timestamp").attr("timestamp")())
                                    .attr("to_tz")("US/Eastern");
                nb::object age = (now - at).attr("total")("seconds");
                tradeLines.push_back(
                    vk::format("\t[key {}] [{}] [ord {}] {} @ ${} ({} ago)", key, c.attr("localSymbol"),
                               trade.attr("orderid"), format_with(trade.attr("qty"), ","),
                               format_with(trade.attr("average_price"), priceSpec), asDuration(age)));
            }
        }
        std::string name, trades;
        for (size_t i = 0; i < descriptions.size(); ++i) name += (i ? " :: " : "") + descriptions[i];
        for (size_t i = 0; i < tradeLines.size(); ++i) trades += (i ? "\n" : "") + tradeLines[i];
        summaries[key] = group.attr("summary")("stopPct"_a = stopPct, "priceFetcher"_a = fetcher);
        for (nb::handle position : group.attr("positions")) {
            nb::object c = conIdMap.attr("get")(position.attr("key"));
            if (c.is_none()) continue;
            legs.append(vk::answer({{"symbol", c.attr("symbol")},
                                    {"localSymbol", c.attr("localSymbol")},
                                    {"conId", position.attr("key")},
                                    {"qty", position.attr("qty")},
                                    {"avg_price", position.attr("average_price")},
                                    {"commission", position.attr("total_commission")}}));
        }
        legsData[key] = legs;
        vk::log::info("[key {}] [{}]", key, vk::pystr(name));
        vk::log::info("[key {}] [{}] :: TRADES\n{}", key, vk::pystr(name), vk::pystr(trades));
        vk::log::info("[key {}] OPEN: {}", key, group.attr("open")("LIM"));
        vk::log::info("[key {}] CLOSE: {}", key, group.attr("close")("LIM"));
        vk::log::info("[key {}] ENTR ({} % max incr): {}", key, stopText,
                      group.attr("start")("stopPct"_a = stopPct, "algo"_a = "LIM"));
        vk::log::info("[key {}] EXIT ({} % max loss): {}", key, stopText,
                      group.attr("stop")("stopPct"_a = stopPct, "algo"_a = "LIM"));
        vk::log::info("[key {}] EXIT ({} % max wins): {}", key, negText,
                      group.attr("stop")("stopPct"_a = negStop, "algo"_a = "LIM"));
        vk::log::info("---");
    }

    nb::object df = vk::import("pandas").attr("DataFrame").attr("from_dict")(summaries, "orient"_a = "index");
    halvix::printFrame(df.attr("convert_dtypes")(), "Groups Summary");
    nb::object records = df.attr("to_dict")("orient"_a = "records");
    size_t i = 0;
    for (nb::handle key : summaries.keys()) {
        nb::object record = records[i++];
        record["key"] = key;
        record["legs"] = legsData[key];
        record["stopPct"] = stopPct;
    }
    co_return vk::answer({{"result", vk::answer({{"report", records}})}});
}

}  // namespace

VK_MODULE(report, m) {
    nb::object listOfStr = vk::builtin("list").attr("__class_getitem__")(vk::builtin("str"));
    vk::Command(m, "IOpOrderReport", {"report"})
        .doc(kHelp)
        .gateway()
        .field("stopPct", nb::float_(0.1))
        .arg("*symbols", {.fallback = nb::list(), .annotation = listOfStr})
        .run(&run);
}
