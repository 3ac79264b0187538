// The `tolvenix` command: stores the live quote table's contracts as this client's snapshot
// ({"contracts": [...]} under ("quotes", "client-<id>")), which `bivorant` and the host's start
// load back. The record is replaced whole and never expires.
//
// A contract the broker identifies (a non-zero conId) is kept once, at its first row; spreads
// all carry conId 0, so each of their rows is kept, else a snapshot would hold one spread only.
// Nothing is awaited, so the record is one consistent picture of the table.
#include <unordered_set>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Save current live quote state to auto-reload on next startup.

    Usage:
        tolvenix

    Returns:
        Quote state saved. No return value.

    Examples:
        tolvenix
    )";

using namespace vk::literals;

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object key = vk::attr_path<"velkor.cmds.utils.clientSnapshotKey">()(state.attr("clientId"));
    nb::list contracts;
    // The conIds taken: a broker's are whole numbers, kept natively (the walk covers thousands of
    // entries a line); any other value the table holds is compared as Python compares it.
    nb::object table = state.attr("quoteState");
    std::unordered_set<long long> seen;
    seen.reserve(static_cast<std::size_t>(nb::len(table)));
    nb::set seenOther;
    // Interned names: the walk reads two attributes of each of thousands of entries.
    for (nb::handle entry : table.attr("values")()) {
        nb::object contract = entry.attr("contract"_id);
        nb::object conId = contract.attr("conId"_id);
        if (vk::truthy(conId)) {
            long long id = 0;
            if (vk::is_exact<nb::int_>(conId) && nb::try_cast<long long>(conId, id)) {
                if (!seen.insert(id).second) continue;
            } else {
                if (vk::contains(seenOther, conId)) continue;
                seenOther.add(conId);
            }
        }
        contracts.append(contract);
    }
    nb::dict record;
    record["contracts"] = contracts;
    self.attr("cache").attr("set")(key, record);
    co_return nb::none();
}

}  // namespace

VK_MODULE(tolvenix, m) {
    cmd::Command(m, "IOpQuoteSaveClientSnapshot", {"tolvenix"}).doc(kHelp).gateway().run(&run);
}
