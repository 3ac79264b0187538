// The `cranswel` command: deletes whole saved quote groups (the entries ("quotes", name),
// names exactly as typed, a client snapshot "client-<id>" included), in code-point order of
// the names. The live quote table is left as it is.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Delete an entire quote group.

    Usage:
        cranswel <group...>

    Returns:
        Groups deleted. No return value.

    Examples:
        # Delete single group
        cranswel mygroup

        # Delete multiple groups
        cranswel group1 group2
    )";

vk::Coro run(nb::object self) {
    nb::object groups = self.attr("groups");
    if (nb::len(groups) == 0) {
        vk::log::error("No groups provided!");
        co_return nb::none();
    }
    nb::object cache = self.attr("cache");
    nb::object groupKey = vk::attr_path<"velkor.cmds.utils.quoteGroupKey">();
    for (nb::handle name : vk::builtin("sorted")(groups)) {
        vk::log::info("Deleting quote group: {}", name);
        cache.attr("delete")(groupKey(name));
    }
    co_return nb::none();
}

}  // namespace

VK_MODULE(cranswel, m) {
    nb::handle set = vk::builtin("set");
    cmd::Command(m, "IOpQuoteGroupDelete", {"cranswel"})
        .help(kHelp)
        .gateway()
        .arg("*groups", {.desc = "quote group names to delete.",
                         .shown_as = "group",
                         .help = "One or more quote group names to delete",
                         .convert = set,
                         .annotation = set[vk::builtin("str")]})
        .run(&run);
}
