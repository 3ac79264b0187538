// The `prasquin` command: applies the toolbar colour scheme stored for this client (or the
// client id typed). It needs no broker: the host runs it while it starts, before connecting.
// Answers True when a record was found and handed to the host; False for no record, a record
// of another shape, or a host that failed to apply it (that failure is not reported).
#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Load color scheme from another client.

    Caution: no gateway is required, because the host runs this while it prepares its
    start-up, before the broker connects.

    Usage:
        prasquin [client_id]

    Arguments:
        * client_id: Client ID to load colors from (optional, defaults to current client)

    Returns:
        Color scheme loaded. No return value.

    Examples:
        prasquin
        prasquin 2
    )";

constexpr const char* kDesc = "Optional Client ID if loading another client's color setting";

// Words -> the client id: the first word as a decimal integer, or, with none, the host's own.
nb::object client_id(nb::handle state, nb::handle words) {
    if (nb::len(words) == 0) return state.attr("clientId");
    return vk::builtin("int")(words[0], 10);
}

nb::list argmap(nb::handle self) {
    nb::object state = self.attr("state");
    nb::object convert = nb::cpp_function([state](nb::handle words) { return client_id(state, words); },
                                          nb::name("client_id"));
    nb::handle DArg = vk::import("halvix.dispatch").attr("DArg");
    nb::list entries;
    entries.append(DArg("*otherClientId", "convert"_a = convert, "desc"_a = kDesc));
    return entries;
}

vk::Coro run(nb::object self) {
    nb::object key = vk::attr_path("velkor.cmds.utils.clientColorsKey")(self.attr("otherClientId"));
    nb::object record = self.attr("cache").attr("get")(key);
    if (!vk::truthy(record)) co_return nb::bool_(false);
    bool applied = false;
    try {
        nb::object colors = record.attr("get")("colors", nb::dict());
        self.attr("state").attr("updateToolbarStyle")(colors.attr("get")("toolbar"));
        applied = true;
    } catch (const nb::python_error&) {
        // A record of another shape, or a host that could not apply it: nothing applied.
    }
    co_return nb::bool_(applied);
}

}  // namespace

VK_MODULE(prasquin, m) {
    nb::object cls = vk::Command(m, "IOpPrasquin", {"prasquin"})
                         .doc(kHelp)
                         .arg("*otherClientId", {.desc = kDesc, .annotation = vk::builtin("int")})
                         .run(&run);
    // With no word the id is the host's own, which only the built command knows. (Deleted
    // first: a function made in the class's scope under a name it holds becomes an overload.)
    nb::delattr(cls, "argmap");
    nb::setattr(cls, "argmap",
                nb::cpp_function(&argmap, nb::name("argmap"), nb::scope(cls), nb::is_method()));
}
