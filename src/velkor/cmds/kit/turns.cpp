// Many lines started in bounded turns of the event loop, then gathered.
#include "velkor/cmds/kit/turns.hpp"

#include <vk/vk.hpp>

#include <velkor/product/pace.hpp>

namespace cmd {
using namespace nb::literals;

vk::Coro gather_in_turns(nb::list runs, double slice) {
    nb::handle asyncio = vk::import("asyncio");
    const nb::object loop = asyncio.attr("get_running_loop")();
    const nb::handle Task = asyncio.attr("Task");
    const nb::list waiting = nb::borrow<nb::list>(vk::builtin("list")(runs));  // not yet started
    runs.attr("clear")();
    nb::list started;
    product::Pace turns(slice);
    std::size_t next = 0;
    try {
        for (; next < nb::len(waiting); ++next) {
            if (turns.due()) {
                co_await vk::sleep(0);
                turns.resume();
            }
            started.append(Task(waiting[next], "loop"_a = loop, "eager_start"_a = true));
        }
    } catch (nb::python_error&) {
        for (std::size_t i = next; i < nb::len(waiting); ++i) waiting[i].attr("close")();
        for (nb::handle task : started) task.attr("cancel")();
        throw;
    }
    co_return co_await asyncio.attr("gather")(*started);
}

}  // namespace cmd
