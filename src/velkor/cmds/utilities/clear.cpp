// The `clear` command: empties the high and low of spread quotes, drops the account's P&L
// entries until the next P&L event, or removes kinds of quote rows (no bid or ask, options,
// expired, single legs no spread uses) by running `rm` on them.
//
// Rows are named to `rm` by row reference, so they are collected after the last wait: the
// expired target qualifies every spread's legs first and only then reads the table afresh.
#include <cmath>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Clear toolbar or account status details.

    Usage:
        clear <what> [extra]

    Examples:
        # Clear high/low values
        clear highlow

        # Clear PnL fields
        clear pnl

        # Remove quotes without bids
        clear noquote

        # Remove all option quotes
        clear opt

        # Remove expired options
        clear exp
)";

nb::handle ib_type(const char* name) {
    return vk::import("ib_async").attr(name);
}

bool is_a(nb::handle contract, std::initializer_list<const char*> kinds) {
    for (const char* kind : kinds) {
        if (nb::isinstance(contract, ib_type(kind))) return true;
    }
    return false;
}

// The rows as they stand now, copied: a walk that waits must not see rows shift under it.
nb::list rows(nb::handle self) {
    return nb::borrow<nb::list>(vk::builtin("list")(self.attr("state").attr("quotesPositional")));
}

nb::object entry_of(nb::handle row) {
    return row[nb::int_(1)];
}

// A price that has not arrived: None, or NaN (ib_async's "not yet"). Zero is a price.
bool missing(nb::handle price) {
    return price.is_none() || (nb::isinstance<nb::float_>(price) && std::isnan(nb::cast<double>(price)));
}

vk::Coro remove_rows(nb::object self, const char* action, nb::list references) {
    if (nb::len(references) == 0) {
        vk::log::info("No quotes found to remove!");
        co_return product::answer({{"action", action}, {"count", 0}});
    }
    const nb::object text = nb::str(" ").attr("join")(references);
    vk::log::info("Found for removal: {}", text);
    co_await self.attr("runoplive")("rm", text);
    co_return product::answer({{"action", action}, {"count", nb::len(references)}});
}

nb::list references_where(nb::handle self, bool (*take)(nb::handle entry)) {
    nb::list references;
    Py_ssize_t row = 0;
    for (nb::handle pair : rows(self)) {
        if (take(entry_of(pair))) references.append(nb::str(":{}").format(row));
        ++row;
    }
    return references;
}

bool without_quote(nb::handle entry) {
    return is_a(entry.attr("contract"), {"Option", "Bag", "FuturesOption"}) &&
           (missing(entry.attr("bid")) || missing(entry.attr("ask")));
}

bool any_option(nb::handle entry) {
    return is_a(entry.attr("contract"), {"Option", "FuturesOption", "Bag"});
}

// The cut-off date "YYYYMMDD": today in US/Eastern on the host's clock, moved on by 1 day (2
// with "tomorrow") at or after 16:00 Eastern or when "today" is typed; during the session
// options that still trade today stay.
nb::object cutoff(nb::handle state, nb::handle extra) {
    nb::object now = product::now_eastern(state);
    const bool tomorrow = extra.equal(nb::str("tomorrow"));
    const bool after_close = nb::cast<long>(now.attr("hour")) >= 16;
    if (after_close || extra.equal(nb::str("today"))) {
        now = now.attr("add")("days"_a = tomorrow ? 2 : 1, "disambiguation"_a = "compatible");
    }
    return nb::str("{:04d}{:02d}{:02d}").format(now.attr("year"), now.attr("month"), now.attr("day"));
}

vk::Coro remove_expired(nb::object self) {
    const nb::object today = cutoff(self.attr("state"), self.attr("extra"));
    vk::log::info("Removing EXPIRED option quotes OLDER than {}...", today);
    const nb::handle bare = ib_type("Contract");
    // Spread legs are qualified first (one host call per spread, in row order) ...
    nb::dict expired_spreads;  // quote key -> a leg below the cut-off
    for (nb::handle pair : rows(self)) {
        const nb::object contract = entry_of(pair).attr("contract");
        if (!is_a(contract, {"Bag"})) continue;
        nb::list legs;
        for (nb::handle leg : contract.attr("comboLegs")) legs.append(bare("conId"_a = leg.attr("conId")));
        const nb::object inner = co_await self.attr("state").attr("qualify")(*legs);
        bool below = false;
        for (nb::handle leg : inner) {
            const nb::object expiry = leg.attr("lastTradeDateOrContractMonth");
            if (vk::truthy(expiry) && expiry < today) below = true;
        }
        expired_spreads[pair[nb::int_(0)]] = below;
    }
    // ... then the rows are read afresh and named, with no wait before `rm` runs, so a row added
    // or removed meanwhile cannot shift a reference onto another quote.
    nb::list references;
    Py_ssize_t row = 0;
    for (nb::handle pair : rows(self)) {
        const nb::object contract = entry_of(pair).attr("contract");
        bool take = false;
        if (is_a(contract, {"Option", "FuturesOption", "Future"})) {
            take = contract.attr("lastTradeDateOrContractMonth") < today;
        } else if (is_a(contract, {"Bag"})) {
            take = vk::truthy(expired_spreads.attr("get")(pair[nb::int_(0)], false));
        }
        if (take) references.append(nb::str(":{}").format(row));
        ++row;
    }
    co_return co_await remove_rows(self, "expired", references);
}

vk::Coro remove_unused(nb::object self) {
    vk::log::info("[{}] Removing option quotes not used by spreads...", self.attr("what"));
    nb::set singles, legs, save;
    for (nb::handle pair : rows(self)) {
        const nb::object contract = entry_of(pair).attr("contract");
        if (is_a(contract, {"Option", "FuturesOption"})) {
            singles.add(contract.attr("conId"));
        } else if (is_a(contract, {"Bag"})) {
            for (nb::handle leg : contract.attr("comboLegs")) legs.add(leg.attr("conId"));
        } else {
            save.add(contract.attr("conId"));
        }
    }
    nb::list ids;
    for (nb::handle id : singles) {
        if (!vk::contains(legs, id) && !vk::contains(save, id)) ids.append(nb::str(id));
    }
    if (nb::len(ids) == 0) co_return product::answer({{"action", "unused"}, {"count", 0}});
    const nb::object removal = nb::str(" ").attr("join")(ids);
    vk::log::info("Found single contracts not used by spreads: {}", removal);
    co_await self.attr("runoplive")("rm", removal);
    co_return product::answer({{"action", "unused"}, {"count", nb::len(ids)}});
}

vk::Coro run(nb::object self) {
    const nb::object what = self.attr("what"), extra = self.attr("extra");
    const auto is = [&](const char* word) { return what.equal(nb::str(word)); };
    const nb::object state = self.attr("state");
    if (is("highlow")) {
        vk::log::info("Clearing all High/Low values for spreads...");
        for (nb::handle pair : rows(self)) {
            const nb::object entry = entry_of(pair);
            if (!is_a(entry.attr("contract"), {"Bag"})) continue;
            entry.attr("ticker").attr("high") = nb::none();
            entry.attr("ticker").attr("low") = nb::none();
        }
        co_return product::answer({{"action", "highlow"}});
    }
    if (is("pnl")) {
        vk::log::info("Clearing PnL account status fields...");
        const nb::object status = state.attr("accountStatus");
        for (nb::handle name : vk::builtin("sorted")(status)) {
            if (vk::contains(name.attr("lower")(), nb::str("pnl"))) status.attr("pop")(name);
        }
        co_return product::answer({{"action", "pnl"}});
    }
    if (is("noquote")) {
        vk::log::info("Clearing quotes without bids...");
        co_return co_await remove_rows(self, "noquote", references_where(self, &without_quote));
    }
    if (is("opt") || is("options")) {
        if (vk::truthy(extra)) {
            vk::log::warning("[clear {}] No arguments needed here. Did you mean `clear expire {}` instead?",
                             what, extra);
            co_return product::answer(
                {{"action", "opt"},
                 {"warning", nb::str("No arguments needed here. Did you mean `clear expire {}` instead?")
                                 .format(extra)}});
        }
        vk::log::info("Removing ALL option quotes...");
        co_return co_await remove_rows(self, "opt", references_where(self, &any_option));
    }
    // "expire" is the spelling the opt warning suggests.
    if (is("exp") || is("expired") || is("expire")) co_return co_await remove_expired(self);
    if (is("unused")) co_return co_await remove_unused(self);
    co_return product::error_answer("Unknown clear target: '{}'", what);
}

}  // namespace

VK_MODULE(clear, m) {
    const nb::object lower = vk::builtin("str").attr("lower");
    cmd::Command(m, "IOpClearDetails", {"clear"})
        .help(kHelp)
        .arg("what", {.help = "What to clear ('highlow', 'pnl', 'noquote', 'opt', 'expired', 'unused')",
                      .convert = lower,
                      .annotation = vk::builtin("str")})
        .arg("extra", {.help = "Optional extra parameter (e.g., 'today' for expired)",
                       .convert = lower,
                       .fallback = nb::str(""),
                       .annotation = vk::builtin("str")})
        .run(&run, "Remove PnL fields so they will be properly re-populated during the next PnL event.");
}
