// The `details` command: what the broker knows about the contracts behind symbols: ids and
// main fields, valid exchanges, the market rules (price increments) of each exchange grouped by
// equal increments, trading sessions and, for futures, the catalogue's rows. One record per
// symbol or contract; a symbol or contract that fails becomes an error record.
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Show the IBKR contract market details for a symbol.

    Usage:
        details <symbol> [symbol ...]

    Returns:
        Dictionary with "details" (one record per symbol: ids, exchanges, market rules by
        exchange, trading sessions and futures catalogue rows, or an error record) and "count"

    Examples:
        # Get details for a single symbol
        details AAPL

        # Get details for multiple symbols
        details AAPL MSFT NVDA

        # Get details for futures
        details /ES /NQ
    )";

// Python's split keeps empty pieces, so an empty text gives a list holding one empty string, not
// an empty list. Turning such a piece into an int raises, which matters for the marketRuleIds
// callers.
nb::object split_commas(nb::handle text) {
    return text.attr("split")(",");
}

// A rule as an immutable sequence of its increments, compared by value.
nb::object frozen_rule(nb::handle rule) {
    // Each increment becomes a (lowEdge, increment) pair: steps of 0.01 from 0 and 0.05 from 3
    // give ((0, 0.01), (3, 0.05)). Tuples of numbers can be hashed, so fetch_grouped can use the
    // result as a dict key.
    nb::list increments;
    for (nb::handle increment : rule)
        increments.append(nb::make_tuple(increment.attr("lowEdge"), increment.attr("increment")));
    return nb::tuple(increments);
}

// Details and rules of one qualified contract, the rules grouped: rule -> exchanges using it,
// in the order rules are first met. The rule requests go out together; when one of
// them fails the others are cancelled, not left running.
vk::Coro fetch_grouped(nb::object ib, nb::object contract, nb::object rule_cache) {
    const nb::object details = co_await ib.attr("reqContractDetailsAsync")(contract);
    // No match and several matches both end here; the LookupError reaches run, which turns it into
    // an error record for this contract alone.
    if (nb::len(details) != 1)
        vk::raise(PyExc_LookupError, "expected one contract detail, got {}", nb::len(details));
    const nb::object detail = details[nb::int_(0)];

    // Duplicates stay in this list because the position links a rule id to the exchange at the
    // same place in validExchanges: "SMART,CBOE" with "26,26" gives both exchanges rule 26.
    nb::list rids_all;
    for (nb::handle piece : split_commas(detail.attr("marketRuleIds")))
        rids_all.append(vk::builtin("int")(piece));
    const nb::object exchanges = split_commas(detail.attr("validExchanges"));
    nb::dict exchange_rule;
    // The shorter list sets the bound, so neither index runs past its end; surplus exchanges or
    // ids get no pair.
    const size_t pairs = std::min(nb::len(exchanges), nb::len(rids_all));
    for (size_t i = 0; i < pairs; ++i) exchange_rule[exchanges[nb::int_(i)]] = rids_all[i];
    // dict.fromkeys drops repeats but keeps first-seen order: [26, 26, 239] becomes [26, 239], so
    // each rule is requested once for this contract.
    const nb::list rids(vk::builtin("dict").attr("fromkeys")(rids_all));

    nb::list requests;
    const nb::handle asyncio = vk::import("asyncio");
    // ensure_future starts each request and leaves a handle that can be cancelled below. gather
    // alone does not cancel the remaining requests when one of them raises.
    for (nb::handle rid : rids)
        requests.append(asyncio.attr("ensure_future")(ib.attr("reqMarketRuleAsync")(rid)));
    nb::object rules;
    std::optional<nb::python_error> failure;
    try {
        rules = co_await asyncio.attr("gather")(*requests);
    } catch (nb::python_error& e) {
        // No exception type is filtered here, so a cancellation of the command also goes through
        // the clean-up below before it travels on.
        failure.emplace(std::move(e));
    }
    if (failure) {
        // Cancelling a request that has already finished does nothing, so the whole list can be
        // walked without checking states.
        for (nb::handle request : requests) request.attr("cancel")();
        // restore makes the saved error Python's current one again and the new python_error picks
        // it up, so run sees the original type and can tell a cancellation from an ordinary
        // failure.
        failure->restore();
        throw nb::python_error();
    }
    // gather returns results in argument order, whichever request finished first, so rules[i]
    // belongs to rids[i]. The dict is run's own and is filled in place.
    for (size_t i = 0; i < nb::len(rids); ++i) rule_cache[rids[i]] = rules[nb::int_(i)];

    nb::dict grouped;
    for (auto [exchange, rid] : exchange_rule) {
        // Grouping goes by increments, not by id: if SMART has rule 26, CBOE has 239 and both hold
        // equal increments, one key lists both exchanges.
        const nb::object rule = frozen_rule(rule_cache[rid]);
        if (!vk::contains(grouped, rule)) grouped[rule] = nb::list();
        // borrow refers to the list already stored in the dict, so the append changes that list
        // and not a copy.
        nb::borrow<nb::list>(grouped[rule]).append(exchange);
    }
    co_return nb::make_tuple(detail, grouped);
}

nb::dict detail_record(nb::handle detail, nb::handle grouped) {
    const nb::object c = detail.attr("contract");
    nb::dict contract_fields = product::answer({{"symbol", c.attr("symbol")},
                                                {"localSymbol", c.attr("localSymbol")},
                                                {"primaryExchange", c.attr("primaryExchange")},
                                                {"currency", c.attr("currency")},
                                                {"multiplier", c.attr("multiplier")},
                                                {"strike", c.attr("strike")},
                                                {"expiry", c.attr("lastTradeDateOrContractMonth")},
                                                {"right", c.attr("right")}});
    nb::dict rules;
    // The tuple keys become their Python text here; the exchange lists are passed on as they are.
    for (auto [rule, exchanges] : nb::borrow<nb::dict>(grouped)) rules[nb::str(rule)] = exchanges;
    // Repeated ids are kept, so this list still lines up by position with validExchanges in the
    // same record.
    nb::list rule_ids;
    for (nb::handle piece : split_commas(detail.attr("marketRuleIds")))
        rule_ids.append(vk::builtin("int")(piece));
    nb::dict record = product::answer({{"symbol", c.attr("localSymbol")},
                                       {"conId", c.attr("conId")},
                                       {"secType", c.attr("secType")},
                                       {"exchange", c.attr("exchange")},
                                       {"validExchanges", split_commas(detail.attr("validExchanges"))},
                                       {"marketRuleIds", rule_ids},
                                       {"contract", contract_fields},
                                       {"tradingSessions", detail.attr("tradingSessions")()},
                                       {"exchangeRules", rules}});
    // Catalogue rows: absent symbols give None; any failure leaves the keys set so far.
    try {
        const nb::object symbol = c.attr("symbol");
        record["futTickDetail"] = vk::import("velkor.morvatch").attr("FUTS_TICK_DETAIL").attr("get")(symbol);
        record["futExchange"] = vk::import("velkor.helpers").attr("FUTS_EXCHANGE").attr("get")(symbol);
    } catch (nb::python_error& e) {
        // Only ordinary exceptions are swallowed; a cancellation or keyboard interrupt derives
        // from BaseException and goes on up.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return record;
}

void log_detail(nb::handle detail, nb::handle grouped) {
    const nb::object c = detail.attr("contract");
    const nb::object local = c.attr("localSymbol"), symbol = c.attr("symbol");
    vk::log::info("[{}] Details: {}", local, product::pformat(detail));
    // Subscripting raises for an absent symbol where detail_record's get gives None, so a contract
    // without a catalogue row simply logs no Extra line. A miss in the first table also skips the
    // second.
    try {
        vk::log::info("[{}] Extra: {}", local,
                      product::pformat(vk::import("velkor.morvatch").attr("FUTS_TICK_DETAIL")[symbol]));
        vk::log::info("[{}] Extra: {}", local,
                      product::pformat(vk::import("velkor.helpers").attr("FUTS_EXCHANGE")[symbol]));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    vk::log::info("[{}] Trading Sessions: {}", local, product::pformat(detail.attr("tradingSessions")()));
    vk::log::info("[{}] Exchange Rule Pairs:\n{}", local, product::pformat(grouped));
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::handle bag = vk::import("ib_async").attr("Bag");
    nb::list contracts, results;
    for (nb::handle word : self.attr("symbols")) {
        const nb::object resolved = co_await state.attr("positionalQuoteRepopulate")(word);
        const nb::object contract = resolved[nb::int_(1)];
        if (!vk::truthy(contract) || nb::isinstance(contract, bag)) {
            vk::log::warning("[{}] Contract not usable for detail request: {}", word, nb::str(contract));
            // Refused words are recorded during this first pass, ahead of every contract's record:
            // if only the second of three words is unusable, its record still comes first in the
            // answer.
            results.append(product::answer({{"symbol", word},
                                            product::error_entry("Contract not usable for detail request"),
                                            {"contract", nb::str(contract)}}));
            continue;
        }
        contracts.append(contract);
    }
    const nb::object qualified = co_await state.attr("qualify")(*contracts);
    // One dict serves the whole run; fetch_grouped stores each contract's rules in it and reads
    // them back when grouping.
    const nb::dict rule_cache;
    const nb::object ib = self.attr("ib");
    for (nb::handle contract : qualified) {
        nb::object grouped;
        bool found = true;
        try {
            grouped = co_await fetch_grouped(ib, nb::borrow(contract), rule_cache);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a cancellation of the command passes through
            found = false;
        }
        if (!found) {
            vk::log::error("Contract details not found for: {}", contract);
            results.append(product::answer(
                {{"symbol", contract.attr("symbol")}, product::error_entry("Contract details not found")}));
            continue;
        }
        const nb::object detail = grouped[nb::int_(0)], by_rule = grouped[nb::int_(1)];
        // This check stands outside the try, so it ends the whole command instead of adding an
        // error record. The two calls below read the contract's fields without testing for None.
        if (detail.attr("contract").is_none())
            vk::raise(PyExc_AssertionError, "contract details without a contract");
        results.append(detail_record(detail, by_rule));
        log_detail(detail, by_rule);
    }
    // The count includes error records: two contracts described and one word refused give 3.
    co_return product::answer({{"details", results}, {"count", nb::len(results)}});
}

}  // namespace

VK_MODULE(details, m) {
    cmd::Command(m, "IOpDetails", {"details"})
        .help(kHelp)
        .gateway()
        .arg("*symbols", {.desc = "Symbols to check for contract details",
                          .shown_as = "symbol",
                          .help = "One or more symbols to check for contract details.",
                          .annotation = vk::builtin("list")})
        .run(&run);
}
