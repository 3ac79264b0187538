// The `ambrell` command: lists the saved quote groups (all of them, or those named) with
// their members, sorted, and the members that are live quotes now (by display name, exact
// text). Client snapshots share the groups' key space and are listed like groups. Reads the
// cache and the live table only; never waits, so the table cannot change while it lists.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Show the current quote group names used by the other quote group commands.

    Usage:
        ambrell [group...]

    Examples:
        # List all groups
        ambrell

        # List specific groups
        ambrell mygroup
    )";

bool is_contract_map(nb::handle record) {
    return nb::isinstance<nb::dict>(record) && vk::contains(record, nb::str("contracts"));
}

nb::list sorted(nb::handle values) {
    return nb::list(vk::builtin("sorted")(values));
}

nb::list group_names(nb::handle self) {
    nb::object wanted = self.attr("groups");
    if (vk::truthy(wanted)) return sorted(wanted);
    nb::list names;
    nb::object cache = self.attr("cache");
    for (nb::handle key : cache) {
        // Every record of the terminal is under a pair; anything else is no group.
        if (!nb::isinstance<nb::tuple>(key) || nb::len(key) != 2) continue;
        if (nb::str("quotes").equal(key[0])) names.append(key[1]);
    }
    return sorted(names);
}

nb::object stored(nb::handle self, nb::handle name) {
    return self.attr("cache").attr("get")(vk::attr_path<"velkor.cmds.utils.quoteGroupKey">()(name),
                                          nb::list());
}

void log_members(nb::handle self, nb::handle name, nb::handle pformat) {
    nb::object found = stored(self, name);
    if (nb::isinstance<nb::list>(found)) found = sorted(found);
    if (is_contract_map(found)) {
        nb::object byLocalSymbol = nb::cpp_function(
            [](nb::handle contract) { return contract.attr("localSymbol").attr("replace")(" ", ""); });
        nb::list ids;
        for (nb::handle contract : vk::builtin("sorted")(found["contracts"], "key"_a = byLocalSymbol))
            ids.append(vk::builtin("str")(contract.attr("conId")));
        vk::log::debug("[{}] Members (conIds): {}", name, nb::str(" ").attr("join")(ids));
    }
    vk::log::debug("[{}] Members: {}", name, pformat(found));
}

nb::list members(nb::handle record, nb::handle nameForContract) {
    if (is_contract_map(record)) {
        nb::list names;
        for (nb::handle contract : nb::iter(record["contracts"])) names.append(nameForContract(contract));
        return sorted(names);
    }
    if (nb::isinstance(record, vk::builtin("set")) || nb::isinstance<nb::list>(record)) return sorted(record);
    return nb::list();
}

nb::object live_names(nb::handle state, nb::handle nameForContract) {
    nb::object live = vk::builtin("set")();
    for (nb::handle entry : state.attr("quoteState").attr("values")()) {
        if (!vk::truthy(entry)) continue;
        nb::object ticker = entry.attr("ticker");
        if (!vk::truthy(ticker)) continue;
        nb::object contract = ticker.attr("contract");
        if (vk::truthy(contract)) live.attr("add")(nameForContract(contract));
    }
    return live;
}

vk::Coro run(nb::object self) {
    const nb::list names = group_names(self);
    nb::object pformat = vk::attr_path<"prettyprinter.pformat">();
    vk::log::info("Groups: {}", co_await product::pformat_in_worker(names));  // a name may be a pasted page
    for (nb::handle name : names) log_members(self, name, pformat);

    nb::object nameForContract = vk::attr_path<"velkor.helpers.nameForContract">();
    nb::dict groups;
    // The quote table's names, read once for every group: not a walk of the table per group.
    const nb::object live = live_names(self.attr("state"), nameForContract);
    for (nb::handle name : names) {
        const nb::list symbols = members(stored(self, name), nameForContract);
        nb::list liveMembers;
        for (nb::handle symbol : symbols)
            if (vk::contains(live, symbol)) liveMembers.append(symbol);
        groups[name] = product::answer({{"symbols", symbols}, {"live", liveMembers}});
    }
    co_return product::answer({{"result", product::answer({{"groups", groups}})}});
}

}  // namespace

VK_MODULE(ambrell, m) {
    cmd::Command(m, "IOpQuoteList", {"ambrell"})
        .help(kHelp)
        .arg("*groups",
             {.desc = "optional groups to fetch. if not provided, return all groups and their members.",
              .shown_as = "group",
              .help = "Filter to specific group names (optional)",
              .convert = vk::builtin("set"),
              .annotation = vk::builtin("set")[vk::builtin("str")]})
        .run(&run);
}
