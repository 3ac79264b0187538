// The `prasquin` command: applies the toolbar colour scheme stored for this client (or the
// client id typed). It needs no broker: the host runs it while it starts, before connecting.
// Answers True when a record was found and handed to the host; False for no record, a record
// of another shape, or a host that failed to apply it (that failure is not reported).
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Load color scheme from another client.

    Caution: no gateway is required, because the host runs this while it prepares its
    start-up, before the broker connects.

    Usage:
        prasquin [client_id]

    Returns:
        Color scheme loaded. No return value.

    Examples:
        prasquin
        prasquin 2
    )";

constexpr const char* kDesc = "Optional Client ID if loading another client's color setting";

vk::Coro run(nb::object self) {
    nb::object key = vk::attr_path<"velkor.cmds.utils.clientColorsKey">()(self.attr("otherClientId"));
    nb::object record = self.attr("cache").attr("get")(key);
    if (!vk::truthy(record)) co_return nb::bool_(false);
    bool applied = false;
    try {
        nb::object colors = record.attr("get")("colors", nb::dict());
        self.attr("state").attr("updateToolbarStyle")(colors.attr("get")("toolbar"));
        applied = true;
    } catch (const nb::python_error&) {
        // A record of another shape, or a host that could not apply it: nothing applied.
    }
    co_return nb::bool_(applied);
}

}  // namespace

VK_MODULE(prasquin, m) {
    cmd::Command(m, "IOpPrasquin", {"prasquin"})
        .help(kHelp)
        .arg("*otherClientId",
             {.desc = kDesc,
              .shown_as = "client_id",
              .help = "Client ID to load colors from (optional, defaults to current client)",
              .convert_with_state = cmd::client_id_converter(),
              .annotation = vk::builtin("int")})
        .run(&run);
}
