// The `fennigar` command: brings a saved quote group back into the live quote table by
// running `add` once with every member between double quotes. Answers exactly True when
// members went to `add` (whatever `add` made of them), False for a missing or empty group;
// the host reads this at start-up. A client snapshot (a map holding "contracts") is restored
// by the quote keys of its contracts, never by the map's own keys.
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Restore quotes from a saved group.

    Usage:
        fennigar <group>

    Arguments:
        group: Quote group name to restore

    Returns:
        True if quotes restored, False otherwise.

    Examples:
        fennigar mygroup
    )";

vk::Coro run(nb::object self) {
    nb::object group = self.attr("group");
    nb::object key = vk::attr_path<"velkor.cmds.utils.quoteGroupKey">()(group);
    nb::object record = self.attr("cache").attr("get")(key);
    const nb::list members = vk::truthy(record)
                                 ? nb::list(vk::attr_path<"velkor.cmds.utils.quoteGroupMembers">()(record))
                                 : nb::list();
    if (nb::len(members) == 0) {
        vk::log::error("No quote group found for name: {}", group);
        co_return nb::bool_(false);
    }

    std::string text;
    for (nb::handle member : members) {
        if (!text.empty()) text += ' ';
        text += '"' + vk::str(member) + '"';
    }
    co_await self.attr("runoplive")("add", nb::str(text.data(), text.size()));
    co_return nb::bool_(true);
}

}  // namespace

VK_MODULE(fennigar, m) {
    cmd::Command(m, "IOpQuoteRestore", {"fennigar"})
        .doc(kHelp)
        .gateway()
        .arg("group", {.annotation = vk::builtin("str")})
        .run(&run);
}
