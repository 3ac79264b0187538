// The `reconnect` command: drops the broker connection so that the host connects again, or,
// with a shutdown word, for good (the host's `exiting` is set before the disconnection).
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Run a full gateway reconnect cycle.

    Usage:
        reconnect [stop]

    Returns:
        None (disconnects/reconnects the IB gateway)

    Examples:
        # Reconnect to gateway
        reconnect

        # Disconnect without reconnecting
        reconnect stop
)";

bool is_shutdown_word(nb::handle word) {
    const nb::object lower = nb::str(word).attr("lower")();
    for (const char* stop : {"stop", "true", "shutdown", "goodbye", "bye"}) {
        if (lower.equal(nb::str(stop))) return true;
    }
    return false;
}

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    if (vk::truthy(self.attr("shutdown"))) state.attr("exiting") = true;
    // The host's client as it is now, not the copy taken when the command was made.
    const nb::object answer = state.attr("ib").attr("disconnect")();
    vk::log::warning("{}", answer);
    co_return nb::none();
}

}  // namespace

VK_MODULE(reconnect, m) {
    cmd::Command(m, "IOpReconnect", {"reconnect"})
        .help(kHelp)
        .gateway()
        .arg("shutdown", {.desc = "Whether to disconnect but NOT reconnect",
                          .shown_as = "stop",
                          .help = "Optional flag to disconnect without reconnecting",
                          .convert = nb::cpp_function(&is_shutdown_word),
                          .fallback = nb::bool_(false),
                          .annotation = vk::builtin("bool")})
        .run(&run);
}
