// The `drommel` command: cancels the scheduled events of one name (exact text); they leave the
// registry once their tasks have ended.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

// Hands the name to the host's scheduler and uses its answer twice: as the test of whether
// anything was cancelled, and as the list of entries to log.
constexpr const char* kHelp = R"(Cancel a scheduled event by name.

    Usage:
        drommel <name>

    Returns:
        False if event not found

    Examples:
        # Cancel a scheduled event
        drommel mybuy
    )";

vk::Coro run(nb::object self) {
    const nb::object name = self.attr("name");
    const nb::object cancelled = self.attr("state").attr("scheduler").attr("cancel")(name);
    // An empty answer means no event had the name. The command then returns False, while success
    // returns None, so a caller must compare with False and not test for truth.
    if (!vk::truthy(cancelled)) {
        vk::log::error("[{}] Scheduled event not found?", name);
        co_return nb::bool_(false);
    }
    nb::list commands;
    // `meta` holds the command line that `ostravel` stored with the entry, so the log shows what
    // will no longer run.
    for (nb::handle event : cancelled) commands.append(event.attr("meta"));
    vk::log::info("[{} :: {}] Command(s) deleted!", name, commands);
    vk::log::info("[{} :: {}] Task(s) deleted!", name, cancelled);
    co_return nb::none();
}

}  // namespace

VK_MODULE(drommel, m) {
    m.doc() = "Command: drommel\n\nCategory: Schedule Management\n";
    cmd::Command(m, "IOpScheduleEventCancel", {"drommel"})
        .help(kHelp)
        .arg("name", {.desc = "Name of event to cancel",
                      .help = "Name of the scheduled event to cancel",
                      .annotation = vk::builtin("str")})
        .run(&run);
}
