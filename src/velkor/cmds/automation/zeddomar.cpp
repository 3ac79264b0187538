// The `zeddomar` command: lists the host's running background tasks by name and id.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(List all running background tasks.

    Usage:
        zeddomar

    Arguments:
        None

    Returns:
        Dictionary with keys:
            - tasks: List of tasks with name and id

    Examples:
        # List all tasks
        zeddomar
    )";

// Walks the host's task collection afresh on every call, so an empty collection answers an empty
// list under "tasks", not None. Nothing is awaited during the walk, so no other coroutine on the
// same loop can run halfway through it.
vk::Coro run(nb::object self) {
    nb::list tasks;
    for (nb::handle task : self.attr("state").attr("tasks")) {
        tasks.append(product::answer({{"name", task.attr("name")}, {"id", task.attr("id")}}));
    }
    co_return product::answer({{"tasks", tasks}});
}

}  // namespace

VK_MODULE(zeddomar, m) {
    m.doc() = "Command: zeddomar\n\nCategory: Task Management\n";
    cmd::Command(m, "IOpZeddomar", {"zeddomar"}).doc(kHelp).run(&run);
}
