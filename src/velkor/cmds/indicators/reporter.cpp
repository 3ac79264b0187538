// The `reporter` command: for each symbol, a background task that logs the quote and a
// suggestion from the VIX level every 90 seconds, 1000 times.
//
// The quote entries are looked up once, when the command runs, and kept by the tasks; every
// run reads their fields anew. A report that fails (no entry, a value that cannot be shown)
// logs one "[REPORT ERROR]" line and the task goes on. Without a VIX quote the command
// answers an error and starts nothing; a word without a contract is skipped like one that
// names nothing.
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Generate periodic market strength report using internal data.

    Usage:
        reporter [symbol ...]

    Returns:
        None (creates recurring background tasks)

    Examples:
        # Enable reporting for symbols
        reporter AAPL MSFT

        # Report on multiple indices
        reporter /ES /NQ /RTY)";

constexpr const char* kVix = "I:VIX";
constexpr const char* kTaskPrefix = "market direction reporter for ";

std::string plain_text(nb::handle value) {
    return vk::str(nb::str(value));
}

std::string suggestion(nb::handle vix_last) {
    if (vix_last < nb::int_(15)) return "VIX LOW - SUGGEST DIRECTIONAL LONG";
    if (vix_last > nb::int_(25)) return "VIX HIGH - SUGGEST VOLATILITY STRADDLES";
    return "VIX MODERATE";
}

void write_report(nb::handle iticker, nb::handle vix) {
    try {
        const nb::object age = iticker.attr("age");
        const std::string sym = plain_text(iticker.attr("contract").attr("localSymbol"));
        const nb::object last = iticker.attr("last"), bid = iticker.attr("bid"), ask = iticker.attr("ask");
        vk::log::info("[" + sym + "] REPORT: last=" + plain_text(last) + ", bid=" + plain_text(bid) +
                      ", ask=" + plain_text(ask) + ", age=" + plain_text(age) + "s");
        const nb::object vix_last = vix.attr("last");
        const std::string suggest = suggestion(vix_last);
        const std::string level = plain_text(vk::builtin("format")(vix_last, ".2f"));
        vk::log::info("[" + sym + "] VIX: " + level + " -> " + suggest);
    } catch (nb::python_error& e) {
        vk::log::error("[REPORT ERROR] " + plain_text(e.value()));
    }
}

vk::Coro report(nb::object iticker, nb::object vix) {
    write_report(iticker, vix);
    co_return nb::none();
}

// A coroutine function without parameters: each call is a fresh report of `iticker`.
nb::object make_report(nb::object iticker, nb::object vix) {
    return vk::coroutine_function("inner", [iticker, vix]() { return report(iticker, vix); });
}

nb::object quote_entry(nb::handle state, nb::handle contract) {
    const nb::object key = cmd::helpers::lookup_key(contract);
    if (!vk::truthy(key)) return nb::none();
    return state.attr("quoteState").attr("get")(key, nb::none());
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::tuple found_vix = nb::borrow<nb::tuple>(co_await state.attr("positionalQuoteRepopulate")(kVix));
    const nb::object vix_contract = found_vix[1];
    const nb::object vix = vk::truthy(vix_contract) ? quote_entry(state, vix_contract) : nb::none();
    if (vix.is_none()) {
        vk::log::error("[{}] No VIX quote: market direction reports need it", kVix);
        co_return product::error_answer("Could not get a VIX quote (I:VIX) for market direction reports");
    }
    const nb::object schedule_type = vk::import("halvix.mirrolet").attr("BGSchedule");
    for (nb::handle symbol : self.attr("symbols")) {
        const nb::tuple pair =
            nb::borrow<nb::tuple>(co_await state.attr("positionalQuoteRepopulate")(symbol));
        const nb::object found = pair[0], contract = pair[1];
        if (!vk::truthy(found) || !vk::truthy(contract)) {
            vk::log::error("[{}] Not found?", symbol);
            continue;
        }
        const nb::object iticker = quote_entry(state, contract);
        const nb::object created = self.attr("task_create")(
            nb::str(kTaskPrefix) + nb::str(symbol), make_report(iticker, vix),
            "schedule"_a = schedule_type("delay"_a = 0, "runtimes"_a = 1000, "pause"_a = 90));
        vk::log::info("[{}] Created recurring reporting task: {}", symbol, created);
    }
    co_return nb::none();
}

}  // namespace

VK_MODULE(reporter, m) {
    cmd::Command(m, "IOpMarketReporter", {"reporter"})
        .help(kHelp)
        .arg("*symbols", {.desc = "Enable periodic directional state reporting for specific symbols",
                          .shown_as = "symbol",
                          .help = "One or more symbols to enable periodic reporting for"})
        .run(&run);
}
