// The `zeddomar` command: lists the host's running background tasks by name and id.
#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp =
    "List all running background tasks.\n\n    Usage:\n        zeddomar\n\n    Arguments:\n        None\n\n  "
    "  "
    "Returns:\n        Dictionary with keys:\n            - tasks: List of tasks with name and id\n\n    "
    "Examples:\n"
    "        # List all tasks\n        zeddomar\n    ";

vk::Coro run(nb::object self) {
    nb::list tasks;
    for (nb::handle task : self.attr("state").attr("tasks")) {
        tasks.append(vk::answer({{"name", task.attr("name")}, {"id", task.attr("id")}}));
    }
    co_return vk::answer({{"tasks", tasks}});
}

}  // namespace

VK_MODULE(zeddomar, m) {
    m.doc() = "Command: zeddomar\n\nCategory: Task Management\n";
    vk::Command(m, "IOpZeddomar", {"zeddomar"}).doc(kHelp).run(&run);
}
