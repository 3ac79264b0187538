// The `set` command: lists, shows, changes and deletes the host's session settings. Every
// request, a read included, goes through the host's updateGlobalStateVariable; the answer says
// which action was taken and with which values.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

// Answers a line with no words by a sorted listing, and otherwise splits on the first value word:
// none reads the key, an empty one deletes it, anything else stores it. The host's
// updateGlobalStateVariable is called once on each path, and current values are read from the
// host's localvars around that call. The call's own result is not used.
constexpr const char* kHelp = R"(Read or write a global environment setting for the current session.

    Usage:
        set [key] [value]

    Returns:
        If no arguments:
            - settings: All current settings as key-value pairs
            - action: "list"
        If key only:
            - key: The requested key
            - value: Current value
            - action: "get"
        If key and empty value:
            - key: The key being deleted
            - previous_value: Value before deletion
            - action: "delete"
        If key and value:
            - key: The key being set
            - value: New value
            - previous_value: Previous value (if any)
            - action: "set"

    Examples:
        # List all settings
        set

        # Get a specific setting
        set BP3

        # Set a setting
        set MYKEY myvalue

        # Delete a setting
        set MYKEY ""

    Notes:
        Known keys: exchange, last, hide, hidemissing, bigerror, dte, roundto.
        Run `set` with no arguments to see all current values.
)";

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object key = self.attr("key"), words = self.attr("val");
    if (!vk::truthy(key) && !vk::truthy(words)) {
        state.attr("updateGlobalStateVariable")("", nb::none());
        // Read after the host call; the dict keeps insertion order, so the settings are listed in
        // key order.
        const nb::object pairs = vk::builtin("sorted")(state.attr("localvars").attr("items")());
        co_return product::answer({{"settings", vk::builtin("dict")(pairs)}, {"action", "list"}});
    }
    // A bare `set BP3` leaves no words and gives None, while `set MYKEY ""` gives a list holding
    // one empty string, which is truthy, so value becomes "". That difference separates a read
    // from a deletion.
    const nb::object value = vk::truthy(words) ? nb::object(words[nb::int_(0)]) : nb::none();
    // Must be taken before the update below, or the old value could no longer be reported; a key
    // not yet set gives None.
    const nb::object previous = state.attr("localvars").attr("get")(key);
    state.attr("updateGlobalStateVariable")(key, value);
    if (value.is_none()) {
        co_return product::answer(
            {{"key", key}, {"value", state.attr("localvars").attr("get")(key)}, {"action", "get"}});
    }
    // None has already returned above, so len() is only asked of a real value.
    if (nb::len(value) == 0)
        co_return product::answer({{"key", key}, {"previous_value", previous}, {"action", "delete"}});
    co_return product::answer(
        {{"key", key}, {"value", value}, {"previous_value", previous}, {"action", "set"}});
}

}  // namespace

VK_MODULE(set, m) {
    cmd::Command(m, "IOpSetEnvironment", {"set"})
        .help(kHelp)
        .arg("key", {.help = "Setting key name. If empty, lists all settings.",
                     .fallback = nb::str(""),
                     .annotation = vk::builtin("str")})
        .arg("*val", {.shown_as = "value",
                      .help = "New value for the key. If empty string, deletes the key.",
                      .fallback = nb::str(""),
                      .annotation = vk::builtin("list")})
        .run(&run);
}
