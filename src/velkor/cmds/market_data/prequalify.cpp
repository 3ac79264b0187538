// The `prequalify` command: has the host qualify (and keep in its contract cache) the put and
// call of every strike of the underlying's expirations from today to `days` days on (both
// ends kept; US/Eastern dates on the host's clock), one `qualify` call per expiration, so that
// contracts the broker refuses to qualify on their expiry day are already known then.
//
// The option symbols use the symbol as typed (upper-cased), with "-" + tradingClass when one
// is given, also where `chain` files the strikes under another symbol (SPXW under SPX).
//
// A window beyond a century reaches no further (no option is listed that far, and the calendar
// ends at year 9999), and `chain`'s own error answer (its usage, for one of its mode words) is
// passed on as this command's answer. A window of many expirations gives the loop a turn
// between them.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Pre-qualify FOP contracts ahead of time for same-day expiration trading.

    IBKR refuses to qualify valid FOP contracts on the day they expire, but we can cache them ahead of time.

    Usage:
        prequalify <symbol> [days] [--overwrite] [--verbose]

    Arguments:
        * symbol: Underlying symbol
        * --overwrite: Overwrite existing cache
        * --verbose: Verbose output

    Returns:
        Contracts pre-qualified and cached. No return value.

    Examples:
        prequalify AAPL

        # Pre-qualify for 30 days
        prequalify AAPL 30
    )";

constexpr const char* kClassDesc =
    "If you need to disambiguate your contracts, you can add a custom trading class. Default: unused";

nb::object calendar_date(nb::handle zoned) {
    return vk::attr_path<"datetime.date">()(zoned.attr("year"), zoned.attr("month"), zoned.attr("day"));
}

constexpr long long kLongestWindowDays = 36'525;

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object now = product::now_eastern(state);
    nb::object nowdate = calendar_date(now);
    const long long days = vk::clamped(self.attr("days"), -kLongestWindowDays, kLongestWindowDays);
    nb::object highestdate =
        calendar_date(now.attr("add")("days"_a = days, "disambiguation"_a = "compatible"));
    nb::object symbol = self.attr("symbol");
    nb::object overwrite = self.attr("overwrite");
    nb::object tradingClass = self.attr("tradingClass");

    nb::object chains = co_await self.attr("runoplive")("chain", symbol);
    if (nb::isinstance<nb::dict>(chains) && vk::contains(chains, nb::str("error"))) co_return chains;
    nb::object optionSymbol = vk::attr_path<"velkor.helpers.optionSymbol">();
    nb::object contractForName = vk::attr_path<"velkor.helpers.contractForName">();
    nb::object strptime = vk::attr_path<"datetime.datetime.strptime">();
    // Lists of the items, not the maps' views: the loop runs other tasks between expirations.
    product::Pace pace;
    for (nb::handle entry : nb::list(chains.attr("items")())) {
        nb::object sym = entry[0], chain = entry[1];
        vk::log::info("[{}] Qualifying contracts for dates between {} and {}: {}", sym, nowdate, highestdate,
                      nb::list(chain.attr("keys")()));
        for (nb::handle pair : nb::list(chain.attr("items")())) {
            nb::object date = pair[0];
            nb::object pdate = strptime(date, "%Y%m%d").attr("date")();
            if (pdate < nowdate || pdate > highestdate) continue;
            nb::list names;
            for (nb::handle strike : pair[1]) {
                names.append(optionSymbol(symbol, date, "P", strike, tradingClass));
                names.append(optionSymbol(symbol, date, "C", strike, tradingClass));
            }
            vk::log::info("[{} :: {}] Qualifying {} contracts (overwrite: {})...", symbol, date,
                          nb::len(names), overwrite);
            nb::list contracts;
            for (nb::handle name : names) contracts.append(contractForName(name));
            nb::object got = co_await state.attr("qualify")(*contracts, "overwrite"_a = overwrite);
            if (vk::truthy(self.attr("verbose"))) vk::log::info("{}", got);
            if (pace.due()) co_await vk::sleep(0);
        }
    }
    co_return nb::none();
}

}  // namespace

VK_MODULE(prequalify, m) {
    nb::handle str = vk::builtin("str");
    nb::handle boolean = vk::builtin("bool");
    cmd::Command(m, "IOpPreQualify", {"prequalify"})
        .doc(kHelp)
        .gateway()
        .arg("symbol", {.convert = nb::cpp_function(&product::upper, nb::name("upper")), .annotation = str})
        .arg("days",
             {.convert = cmd::whole_converter(), .fallback = nb::int_(15), .annotation = vk::builtin("int")})
        .arg("verbose", {.convert = boolean, .fallback = nb::bool_(false), .annotation = boolean})
        .arg("overwrite", {.convert = boolean, .fallback = nb::bool_(false), .annotation = boolean})
        .arg("tradingClass", {.desc = kClassDesc, .fallback = nb::str(""), .annotation = str})
        .run(&run);
}
