// The `chain` command: an underlying's option strikes per expiration, as the strike map
// {settled symbol: {"YYYYMMDD": [strikes...]}} (at most one entry; an empty map when the fetch
// failed). Answers from the host-cache record ("chains", symbol) while it lives (until 17:00
// US/Eastern ten days after the write), else asks the host and stores a complete answer.
//
// Words: the symbol (SPXW is filed under SPX; ":N" names a quote row), then an optional
// expiration filter (MM-DD in the current US/Eastern year, YYMMDD, YYYYMMDD, dashes ignored).
// A last word PREVIEW logs a cached record; REFRESH skips it and fetches afresh. Both words
// are dropped wherever they stand.
//
// "Now" is the host's (`state.now`, zoned US/Eastern), so the simulated terminal's clock
// decides the year of a month-day and the record's lifetime. The fetch is bounded by
// FETCH_TIMEOUT seconds; any failure of it is logged and answered with the empty map.
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Print option chain for a symbol showing all strikes and expirations.

    Usage:
        chain <symbol> [expiration]

    Arguments:
        * symbol: Underlying symbol to show option chain
        * expiration: (optional) Specific expiration date (e.g., 04-17, 20260417)

    Returns:
        Option chain displayed in table format. No return value.

    Examples:
        # Show AAPL option chain for all expirations
        chain AAPL

        # Show AAPL option chain for specific expiration
        chain AAPL 04-17
    )";

constexpr const char* kUsage = "Usage: chain <SYMBOL> [EXPIRATION] (e.g., chain NVDA 04-17)";

nb::list upper_words(nb::handle words) {
    nb::list out;
    for (nb::handle word : words) out.append(word.attr("upper")());
    return out;
}

// The expiration filter as YYYYMMDD text, or empty for none.
std::string expiration_filter(nb::handle now, const std::string& typed) {
    std::string text;
    for (char c : typed)
        if (c != '-') text += c;
    if (text.size() == 4) return vk::str(nb::str(now.attr("year"))) + text;
    if (text.size() == 6 && vk::all_digits(text)) return "20" + text;
    if (text.size() == 8 && vk::all_digits(text)) return text;
    return {};
}

// The copy of the underlying's contract that names its options, or the contract itself
// for a kind that has none here (logged).
vk::Coro option_template(nb::object state, nb::object contract) {
    nb::handle ibAsync = vk::import("ib_async");
    const bool stock = nb::isinstance(contract, ibAsync.attr("Stock"));
    // A continuous future ("/ES") stands for the future it rolls to: its options are FOPs too.
    const bool future = nb::isinstance(contract, ibAsync.attr("Future")) ||
                        nb::isinstance(contract, ibAsync.attr("ContFuture"));
    if (stock || future) {
        nb::object copy = vk::attr_path<"copy.copy">()(contract);
        copy.attr("secType") = stock ? "OPT" : "FOP";
        copy.attr("conId") = 0;
        co_return copy;
    }
    if (nb::isinstance(contract, ibAsync.attr("Index"))) {
        nb::object answer = co_await state.attr("qualify")(contract);
        nb::list found(answer);
        if (nb::len(found) != 1)
            vk::raise(PyExc_ValueError, "expected one qualified index, got {}", nb::len(found));
        co_return found[0];
    }
    vk::log::error("Unknown contract type requested for chain? Got: {}", contract);
    co_return contract;
}

// The months (YYYYMM, sorted, each once) whose expirations are fetched: an option's own month,
// else those of the next 40 trading days (the calendar's first build runs off the loop).
vk::Coro fetch_months(nb::object state, nb::object contract, std::string symbol) {
    nb::handle ibAsync = vk::import("ib_async");
    nb::set months;
    if (nb::isinstance(contract, ibAsync.attr("Option")) ||
        nb::isinstance(contract, ibAsync.attr("FuturesOption"))) {
        contract.attr("strike") = 0.0;
        // An option symbol ends in YYMMDD, the right letter and eight strike digits.
        const size_t n = symbol.size();
        const std::string ymd =
            n <= 9 ? std::string() : symbol.substr(n >= 15 ? n - 15 : 0, n >= 15 ? 6 : n - 9);
        nb::object day = vk::attr_path<"datetime.datetime.strptime">()(vk::pystr("20" + ymd), "%Y%m%d");
        months.add(nb::str("{:04d}{:02d}").format(day.attr("year"), day.attr("month")));
    } else {
        nb::object days = co_await state.attr("tradingDaysAsync")(40);
        for (nb::handle day : days)
            months.add(nb::str("{:04d}{:02d}").format(day.attr("year"), day.attr("month")));
    }
    co_return nb::list(vk::builtin("sorted")(months));
}

bool storable(nb::handle answer) {
    if (!nb::isinstance<nb::dict>(answer) || nb::len(answer) == 0) return false;
    for (nb::handle strikes : nb::borrow<nb::dict>(answer).values())
        if (nb::len(strikes) == 0) return false;
    return true;
}

// Seconds from now to 17:00 US/Eastern ten calendar days on (same seconds past the minute).
nb::object lifetime(nb::handle now) {
    nb::object later = now.attr("add")("days"_a = 10, "disambiguation"_a = "compatible")
                           .attr("replace")("hour"_a = 17, "minute"_a = 0, "disambiguation"_a = "compatible");
    return (later - nb::borrow(now)).attr("total")("seconds");
}

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    const nb::list args(self.attr("args"));
    const size_t n = nb::len(args);
    const bool preview = n > 0 && vk::str(args[n - 1]) == "PREVIEW";
    const bool refresh = n > 0 && vk::str(args[n - 1]) == "REFRESH";
    nb::list words;
    for (nb::handle word : args) {
        const std::string text = vk::str(word);
        if (text != "PREVIEW" && text != "REFRESH") words.append(word);
    }
    if (nb::len(words) == 0) co_return product::error_answer(kUsage);

    nb::object now = product::now_eastern(state);
    std::string filter;
    if (nb::len(words) > 1) filter = expiration_filter(now, vk::str(words[1]));

    nb::object symbol = words[0];
    symbol = vk::pystr(product::underlying_of_class(vk::str(symbol)));
    nb::object contract = nb::none();
    if (vk::str(symbol).starts_with(":")) {
        nb::object row = state.attr("quoteResolve")(symbol);
        if (!nb::isinstance<nb::tuple>(row) || nb::len(row) != 2 || !vk::truthy(row[0]))
            vk::raise(PyExc_AssertionError, "");
        symbol = row[0];
        contract = row[1];
    }

    nb::object cache = self.attr("cache");
    nb::object key = nb::make_tuple("chains", symbol);
    nb::dict strikes;
    nb::object stored = refresh ? nb::none() : cache.attr("get")(key);
    if (nb::isinstance<nb::dict>(stored) && nb::len(stored) > 0) {
        if (preview)
            vk::log::info("[{}] Already cached: {}", symbol,
                          co_await product::pformat_in_worker(nb::list(stored.attr("items")())));
        strikes[symbol] = stored;
    } else {
        if (!vk::truthy(contract)) contract = cmd::helpers::contract_for_name(symbol);
        nb::object tmpl = co_await option_template(state, contract);
        vk::log::debug("[chains] Fetching for {} using {}", symbol, tmpl);
        nb::list months(co_await fetch_months(state, tmpl, vk::str(symbol)));
        vk::log::info("Fetching for dates: {}", months);
        vk::log::info("[{}{}] Fetching strikes...", symbol, months);

        bool failed = false;
        nb::object error;
        try {
            nb::object fetch = state.attr("fetchContractExpirations")(tmpl, months);
            nb::object answer =
                co_await vk::attr_path<"asyncio.wait_for">()(fetch, vk::module_global("FETCH_TIMEOUT"));
            if (storable(answer)) cache.attr("set")(key, answer, "expire"_a = lifetime(now));
            strikes[symbol] = answer;
        } catch (nb::python_error& e) {
            failed = true;
            error = nb::borrow(e.value());
        }
        if (failed) vk::log::exception(error, "[{}] Error while fetching contract details...", symbol);
        vk::log::info("Strikes: {}", co_await product::pformat_in_worker(strikes));
    }

    if (!filter.empty() && vk::contains(strikes, symbol)) {
        nb::object entry = strikes[symbol];
        nb::dict kept;
        if (nb::isinstance<nb::dict>(entry)) {
            for (auto [date, list] : nb::borrow<nb::dict>(entry)) {
                std::string text;
                for (char c : vk::str(date))
                    if (c != '-') text += c;
                if (text == filter) {
                    kept[date] = list;
                    break;
                }
            }
        }
        strikes[symbol] = kept;
    }
    co_return strikes;
}

}  // namespace

VK_MODULE(chain, m) {
    // Seconds the host is given to answer a fetch.
    m.attr("FETCH_TIMEOUT") = 180;
    nb::object listOfStr = vk::builtin("list")[vk::builtin("str")];
    cmd::Command(m, "IOpOptionChain", {"chain"})
        .doc(kHelp)
        .gateway()
        .arg("*args",
             {.convert = nb::cpp_function(&upper_words, nb::name("upper_words")), .annotation = listOfStr})
        .run(&run);
}
