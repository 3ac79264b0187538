// The `mubrelt` command: stops background tasks by id, in the order typed.
#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp =
    "Cancel one or more background tasks by ID.\n\n    Usage:\n        mubrelt <id> [id ...]\n\n    "
    "Arguments:\n"
    "        * id: One or more task IDs to cancel\n\n    Returns:\n        Dictionary with keys:\n           "
    " - "
    "cancelled: List of successfully cancelled task IDs\n            - failed: List of task IDs that failed "
    "to "
    "cancel\n\n    Examples:\n        # Cancel single task\n        mubrelt abc123\n\n        # Cancel "
    "multiple "
    "tasks\n        mubrelt abc123 def456\n    ";

vk::Coro run(nb::object self) {
    nb::list cancelled, failed;
    for (nb::handle id : self.attr("ids")) {
        vk::log::info("[{}] Stopping task...", id);
        (vk::truthy(self.attr("state").attr("task_stop_id")(id)) ? cancelled : failed).append(id);
    }
    co_return vk::answer({{"cancelled", cancelled}, {"failed", failed}});
}

}  // namespace

VK_MODULE(mubrelt, m) {
    m.doc() = "Command: mubrelt\n\nCategory: Task Management\n";
    vk::Command(m, "IOpMubrelt", {"mubrelt"})
        .doc(kHelp)
        .arg("*ids", {.annotation = vk::builtin("list")})
        .run(&run);
}
