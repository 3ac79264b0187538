// The `pashvor` command: finds the options of a quote group whose expiry (the YYMMDD of the
// quote key) has passed and has `plonter` prune them under the group word "global". A day's
// expiries count as expired from 16:15 US/Eastern on; before that the cut-off is the calendar
// day before (weekends not skipped). Dates are compared as texts, as the keys carry them. The
// group named is only read. A client snapshot's contracts are judged by their quote keys.
// (whenever names the DST rule "disambiguation"; "compatible" takes the earlier of a repeated
// hour and moves past a skipped one.)
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Remove expired option quotes from a quote group.

    Usage:
        pashvor <group>

    Examples:
        pashvor mygroup
    )";

// The cut-off text YYMMDD (year less 2000, month and day with two digits), on the host's clock.
nb::str cutoff(nb::handle state) {
    nb::object now = product::now_eastern(state);
    const int hour = nb::cast<int>(now.attr("hour")), minute = nb::cast<int>(now.attr("minute"));
    if (hour < 16 || (hour == 16 && minute < 15))
        now = now.attr("subtract")("days"_a = 1, "disambiguation"_a = "compatible");
    return nb::str("{}{:02d}{:02d}")
        .format(nb::int_(nb::cast<long>(now.attr("year")) - 2000), now.attr("month"), now.attr("day"));
}

vk::Coro run(nb::object self) {
    nb::object group = self.attr("group");
    nb::object key = vk::attr_path<"velkor.cmds.utils.quoteGroupKey">()(group);
    nb::object record = self.attr("cache").attr("get")(key);
    if (!vk::truthy(record)) {
        vk::log::error("No quote group found for name: {}", group);
        co_return nb::none();
    }

    const nb::str datecompare = cutoff(self.attr("state"));
    const nb::object expiryDigits = nb::slice(nb::int_(-15), nb::int_(-9), nb::none());
    std::string text = "global ";
    bool first = true;
    for (nb::handle member : nb::list(vk::attr_path<"velkor.cmds.utils.quoteGroupMembers">()(record))) {
        if (nb::len(member) <= 10) continue;
        nb::object date = member[expiryDigits];
        if (!(date <= datecompare)) continue;
        vk::log::info("Removing expired quote: {}", member);
        if (!first) text += ' ';
        first = false;
        text += '"' + vk::str(member) + '"';
    }
    co_await self.attr("runoplive")("plonter", nb::str(text.data(), text.size()));
    co_return nb::none();
}

}  // namespace

VK_MODULE(pashvor, m) {
    cmd::Command(m, "IOpQuoteClean", {"pashvor"})
        .doc(kHelp)
        .gateway()
        .arg("group", {.annotation = vk::builtin("str")})
        .run(&run);
}
