// The `vinquol` command: stores the toolbar style as this client's colour scheme
// ({"colors": {"toolbar": style}} under ("colors", "client-<id>"), replaced whole, no expiry),
// then has the host apply it. The record is written first, so a style the host fails to
// apply is still kept.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Set the color scheme for quotes display.

    Usage:
        vinquol <style>

    Returns:
        Color scheme set. No return value.

    Examples:
        vinquol dark
        vinquol light
    )";

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object key = vk::attr_path<"velkor.cmds.utils.clientColorsKey">()(state.attr("clientId"));
    nb::object style = self.attr("style");
    nb::dict toolbar;
    toolbar["toolbar"] = style;
    nb::dict record;
    record["colors"] = toolbar;
    self.attr("cache").attr("set")(key, record);
    state.attr("updateToolbarStyle")(style);
    co_return nb::none();
}

}  // namespace

VK_MODULE(vinquol, m) {
    cmd::Command(m, "IOpColors", {"vinquol"})
        .help(kHelp)
        .gateway()
        .arg("style", {.help = "Color scheme name or style identifier", .annotation = vk::builtin("str")})
        .run(&run);
}
