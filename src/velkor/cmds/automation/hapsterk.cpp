// The `hapsterk` command: lists the scheduled events of the host's schedule registry by name,
// after every event has reported itself to the log.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(List all scheduled events.

    Usage:
        hapsterk

    Arguments:
        None

    Returns:
        Dictionary with keys:
            - events: List of scheduled event names
            - count: Number of scheduled events

    Examples:
        # List all scheduled events
        hapsterk
    )";

vk::Coro run(nb::object self) {
    const nb::object scheduler = self.attr("state").attr("scheduler");
    vk::log::info("Listing {} scheduled events by name...", nb::len(scheduler));
    scheduler.attr("report")();
    nb::list events;
    for (nb::handle event : scheduler) events.append(event.attr("name"));
    co_return product::answer({{"events", events}, {"count", nb::len(events)}});
}

}  // namespace

VK_MODULE(hapsterk, m) {
    m.doc() = "Command: hapsterk\n\nCategory: Schedule Management\n";
    cmd::Command(m, "IOpScheduleEventList", {"hapsterk"}).doc(kHelp).run(&run);
}
