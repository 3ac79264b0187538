// The `quote` command: a one-shot quote of one or more symbols on subscriptions of its own.
//
// It waits a bounded time (ten pauses of 1.33 s) for the slow fields of every ticker
// (volatilities and short-sale figures) and prints what the tickers hold then. Each check that
// finds a field missing says so, numbered from 0, before its pause; each update of the tickers
// ends a pause early when it brings the last awaited field, so a quote whose data comes over the
// wire at once answers at once. The broker
// client keeps a field that has not arrived as NaN, so a NaN field is still awaited, but only
// the fields that the contract's generic ticks bring (an index, a future or an option has no
// short-sale figures): waiting for a field that never comes would hold every such quote for
// the whole 13.3 s. For the same reason a quote that the host can serve only by a snapshot (every
// market-data line of the account taken) waits for no slow field: a snapshot brings none. That is
// said at once, naming them, and the quote waits for the snapshot's end instead. Every
// subscription it opens is cancelled however the run ends (answer, error or cancellation).
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Quote: Run a temporary quote request and print results.

    Usage:
        quote <symbol...>

    Returns:
        Quote results printed to console. No return value.

    Examples:
        # Quick quote
        quote AAPL

        # Multiple symbols
        quote AAPL MSFT NVDA
    )";

// The slow fields, each with the generic tick that brings it.
struct Readiness {
    std::string_view tick;
    const char* field;
};
constexpr Readiness kReadiness[] = {{"106", "impliedVolatility"},
                                    {"104", "histVolatility"},
                                    {"236", "shortable"},
                                    {"236", "shortableShares"}};

// The slow fields one subscription can deliver, by its generic tick list.
std::vector<const char*> awaited_fields(std::string_view ticks) {
    std::vector<std::string_view> requested;
    for (std::size_t start = 0; start <= ticks.size();) {
        const std::size_t comma = std::min(ticks.find(',', start), ticks.size());
        requested.push_back(ticks.substr(start, comma - start));
        start = comma + 1;
    }
    std::vector<const char*> fields;
    for (const Readiness& slow : kReadiness) {
        if (std::find(requested.begin(), requested.end(), slow.tick) != requested.end())
            fields.push_back(slow.field);
    }
    return fields;
}

constexpr const char* kColumns[] = {"symbol",       "secType",        "conId",
                                    "bid",          "bidSize",        "ask",
                                    "askSize",      "last",           "lastSize",
                                    "volume",       "open",           "high",
                                    "low",          "close",          "vwap",
                                    "halted",       "shortable",      "shortableShares",
                                    "openInterest", "histVolatility", "impliedVolatility"};
constexpr int kContractColumns = 3;

// A field has arrived when it holds a value that is neither zero nor NaN.
bool arrived(nb::handle value) {
    if (value.is_none()) return false;
    if (nb::isinstance<nb::float_>(value) && std::isnan(nb::cast<double>(value))) return false;
    return vk::truthy(value);
}

// A ticker and the slow fields it is waited for; `snapshot`: the future of the end of the
// snapshot that the host serves it by for want of a market-data line (None while it has a line).
struct Subscription {
    nb::object ticker;
    std::vector<const char*> awaited;
    nb::object snapshot = nb::none();
};

bool all_ready(const std::vector<Subscription>& subscriptions) {
    for (const Subscription& s : subscriptions) {
        if (!s.snapshot.is_none() && !vk::truthy(s.snapshot.attr("done")())) return false;
        for (const char* field : s.awaited)
            if (!arrived(s.ticker.attr(field))) return false;
    }
    return true;
}

// localSymbol without blanks, or the symbol when that leaves nothing.
nb::object display_name(nb::handle contract) {
    nb::object local = contract.attr("localSymbol");
    nb::object name = vk::truthy(local) ? local.attr("replace")(" ", "") : nb::object(nb::str(""));
    return vk::truthy(name) ? name : contract.attr("symbol");
}

// A callable that cancels the market data of every contract in `held` (emptying it), in
// order; a failing cancellation is logged and the others go on.
nb::object canceller(nb::object ib, nb::list held) {
    return nb::cpp_function([ib, held]() {
        while (nb::len(held) > 0) {
            nb::object contract = held.attr("pop")(0);
            try {
                ib.attr("cancelMktData")(contract);
            } catch (nb::python_error& e) {
                vk::log::exception(e, "Cancelling the quote of {} failed", contract);
            }
        }
    });
}

// "shortable, shortableShares"
std::string joined(const std::vector<const char*>& fields) {
    std::string out;
    for (const char* field : fields) out += (out.empty() ? "" : ", ") + std::string(field);
    return out;
}

// "SPY (shortable, shortableShares), ES (histVolatility)": the fields still awaited, by quote.
std::string missing_fields(const std::vector<Subscription>& subscriptions) {
    std::string out;
    for (const Subscription& s : subscriptions) {
        std::vector<const char*> missing;
        for (const char* field : s.awaited)
            if (!arrived(s.ticker.attr(field))) missing.push_back(field);
        const std::string fields = joined(missing);
        if (fields.empty()) continue;
        out += (out.empty() ? "" : ", ") + vk::str(display_name(s.ticker.attr("contract"))) + " (" + fields +
               ")";
    }
    return out;
}

// Notes the quotes that the host has come to serve by a snapshot (`state.snapshotFor`): each is
// said once, at once, with the slow fields it will not bring, and awaits its snapshot's end.
void note_snapshots(nb::handle state, std::vector<Subscription>& subscriptions) {
    const nb::object snapshotFor = nb::getattr(state, "snapshotFor", nb::none());
    if (snapshotFor.is_none()) return;  // a host that serves every quote by a line
    for (Subscription& s : subscriptions) {
        if (!s.snapshot.is_none()) continue;
        nb::object ended = snapshotFor(s.ticker);
        if (ended.is_none()) continue;
        const nb::object name = display_name(s.ticker.attr("contract"));
        if (s.awaited.empty())
            vk::log::warning("No market-data line left for {}: a snapshot stands in", name);
        else
            vk::log::warning("No market-data line left for {}: a snapshot stands in, which never brings {}",
                             name, vk::pystr(joined(s.awaited)));
        s.awaited.clear();
        s.snapshot = std::move(ended);
    }
}

nb::object quote_table(nb::handle tickers) {
    nb::list rows;
    for (nb::handle ticker : tickers) {
        nb::object contract = ticker.attr("contract");
        nb::dict row;
        int column = 0;
        for (const char* name : kColumns) {
            row[name] = column++ < kContractColumns ? contract.attr(name) : ticker.attr(name);
        }
        row["openInterest"] = product::open_interest(ticker);
        rows.append(row);
    }
    nb::list columns;
    for (const char* name : kColumns) columns.append(name);
    return vk::import("pandas").attr("DataFrame")(rows, "columns"_a = columns);
}

vk::Coro run_quote(nb::object self) {
    const nb::object symbols = self.attr("symbols");
    if (nb::len(symbols) == 0) {
        vk::log::error("No symbols requested?");
        co_return product::error_answer("No symbols requested");
    }

    nb::list wanted;
    const nb::object contractForName = vk::attr_path<"velkor.helpers.contractForName">();
    for (nb::handle symbol : symbols) wanted.append(contractForName(symbol));

    nb::object answer = co_await self.attr("state").attr("qualify")(*vk::builtin("tuple")(wanted));
    nb::list qualified = answer.is_none() ? nb::list() : nb::borrow<nb::list>(vk::builtin("list")(answer));
    bool found = nb::len(qualified) == nb::len(wanted);
    for (nb::handle contract : qualified)
        if (contract.is_none() || !vk::truthy(contract.attr("conId"))) found = false;
    if (!found) {
        vk::log::error("Not all contracts reported successful lookup!");
        vk::log::error("{}", qualified);
        // Which words failed, beside the error: the host answers in the order asked.
        const nb::list typed = nb::borrow<nb::list>(vk::builtin("list")(symbols));
        nb::list missing;
        for (std::size_t i = 0; i < nb::len(typed); ++i) {
            const bool asked = i < nb::len(qualified);
            if (!asked || qualified[i].is_none() || !vk::truthy(qualified[i].attr("conId")))
                missing.append(typed[i]);
        }
        nb::dict answer = product::error_answer("Contract lookup failed");
        answer["details"] = vk::format("no contract found for {}", nb::str(", ").attr("join")(missing));
        co_return answer;
    }

    nb::list names;
    for (nb::handle contract : qualified) names.append(display_name(contract));
    vk::log::info("Requesting tickers for {}", nb::str(", ").attr("join")(names));

    const nb::object ib = self.attr("ib");
    nb::list subscribed;
    const nb::object cancelAll = canceller(ib, subscribed);
    const vk::AtExit cancelled(cancelAll);
    const nb::object tickFields = vk::attr_path<"velkor.helpers.tickFieldsForContract">();
    nb::list tickers;
    std::vector<Subscription> subscriptions;
    for (nb::handle contract : qualified) {
        nb::object ticks = tickFields(contract);
        nb::object ticker = ib.attr("reqMktData")(contract, ticks);
        tickers.append(ticker);
        subscribed.append(contract);
        subscriptions.push_back({ticker, awaited_fields(vk::str(ticks))});
    }

    const nb::handle asyncio = vk::import("asyncio");
    const long long attempts = product::count_setting("ATTEMPT_LIMIT");
    const double most_pause = product::number_setting("ATTEMPT_PAUSE");
    const nb::object state = self.attr("state");
    note_snapshots(state, subscriptions);
    bool ready = all_ready(subscriptions);
    for (long long attempt = 0; attempt < attempts && !ready; ++attempt) {
        vk::log::warning("Waiting for data to arrive... (attempt {} of {})", attempt, attempts);
        const nb::object pause = asyncio.attr("ensure_future")(asyncio.attr("sleep")(most_pause));
        const vk::AtExit endPause(pause.attr("cancel"));
        while (!ready && !vk::truthy(pause.attr("done")())) {
            // The pause's end, the next update of any ticker or a snapshot's end, whichever comes
            // first.
            const nb::object update = asyncio.attr("ensure_future")(ib.attr("pendingTickersEvent"));
            const vk::AtExit stopWaiting(update.attr("cancel"));
            nb::set waiting;
            waiting.add(pause);
            waiting.add(update);
            for (const Subscription& s : subscriptions)
                if (!s.snapshot.is_none() && !vk::truthy(s.snapshot.attr("done")())) waiting.add(s.snapshot);
            co_await asyncio.attr("wait")(waiting, "return_when"_a = asyncio.attr("FIRST_COMPLETED"));
            note_snapshots(state, subscriptions);
            ready = all_ready(subscriptions);
        }
    }
    if (!ready) {
        vk::log::error("All data didn't arrive. Reporting partial results.");
        vk::log::warning("Still missing: {}", vk::pystr(missing_fields(subscriptions)));
    }

    nb::object table = quote_table(tickers);
    co_await halvix::print_frame_in_worker(table);
    cancelAll();

    nb::object records = table.attr("to_dict")("records");
    co_return product::answer({{"symbols", symbols}, {"count", nb::len(records)}, {"quotes", records}});
}

}  // namespace

VK_MODULE(quote, m) {
    // How many times the slow fields are awaited, and the longest pause of each wait (an
    // update of any ticker ends a pause early): 13.3 s at most before partial results.
    m.attr("ATTEMPT_LIMIT") = nb::int_(10);
    m.attr("ATTEMPT_PAUSE") = nb::float_(1.33);
    cmd::Command(m, "IOpQuote", {"quote"})
        .help(kHelp)
        .arg("*symbols", {.shown_as = "symbol", .help = "One or more symbols to quote"})
        .gateway()
        .run(run_quote);
}
