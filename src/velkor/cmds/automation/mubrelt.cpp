// The `mubrelt` command: stops background tasks by id, in the order typed.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

// Asks the host to stop each task in turn and returns the ids in two lists, divided by whether the
// host's answer was true.
constexpr const char* kHelp = R"(Cancel one or more background tasks by ID.

    Usage:
        mubrelt <id> [id ...]

    Returns:
        Dictionary with keys:
            - cancelled: List of successfully cancelled task IDs
            - failed: List of task IDs that failed to cancel

    Examples:
        # Cancel single task
        mubrelt abc123

        # Cancel multiple tasks
        mubrelt abc123 def456
    )";

vk::Coro run(nb::object self) {
    nb::list cancelled, failed;
    for (nb::handle id : self.attr("ids")) {
        // Both operands are lists of the same type, so the conditional picks the list itself and
        // the append lands in it. An id typed twice is tried twice and appears once for each try.
        vk::log::info("[{}] Stopping task...", id);
        (vk::truthy(self.attr("state").attr("task_stop_id")(id)) ? cancelled : failed).append(id);
    }
    co_return product::answer({{"cancelled", cancelled}, {"failed", failed}});
}

}  // namespace

VK_MODULE(mubrelt, m) {
    m.doc() = "Command: mubrelt\n\nCategory: Task Management\n";
    cmd::Command(m, "IOpMubrelt", {"mubrelt"})
        .help(kHelp)
        .arg("*ids",
             {.shown_as = "id", .help = "One or more task IDs to cancel", .annotation = vk::builtin("list")})
        .run(&run);
}
