// Many lines awaited together, every step of each in bounded turns of the event loop.
#include "velkor/cmds/kit/turns.hpp"

#include <vk/vk.hpp>

namespace cmd {

vk::Coro gather_in_turns(nb::list runs, double slice) {
    nb::handle helpers = vk::import("velkor.helpers");
    const nb::object turns = helpers.attr("Turns")(slice);
    nb::list paced;
    for (nb::handle run : runs) paced.append(helpers.attr("InTurns")(run, turns));
    runs.attr("clear")();
    co_return co_await vk::import("asyncio").attr("gather")(*paced);
}

}  // namespace cmd
