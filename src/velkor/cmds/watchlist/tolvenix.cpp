// The `tolvenix` command: stores the live quote table's contracts as this client's snapshot
// ({"contracts": [...]} under ("quotes", "client-<id>")), which `bivorant` and the host's start
// load back. The record is replaced whole and never expires.
//
// A contract the broker identifies (a non-zero conId) is kept once, at its first row; spreads
// all carry conId 0, so each of their rows is kept, else a snapshot would hold one spread only.
// Nothing is awaited, so the record is one consistent picture of the table.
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

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object key = vk::attr_path<"velkor.cmds.utils.clientSnapshotKey">()(state.attr("clientId"));
    nb::list contracts;
    nb::set seen;
    for (nb::handle entry : state.attr("quoteState").attr("values")()) {
        nb::object contract = entry.attr("contract");
        nb::object conId = contract.attr("conId");
        if (vk::truthy(conId)) {
            if (vk::contains(seen, conId)) continue;
            seen.add(conId);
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
