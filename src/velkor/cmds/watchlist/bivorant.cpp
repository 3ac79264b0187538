// The `bivorant` command: loads a client's stored quote snapshot (this client's, or the client
// id typed) into the live quote table. Answers True when a snapshot was found and every
// contract was handed to the host, False otherwise (no record, not a map, a failure while
// loading: what was handed over before it stays). It stores no snapshot of its own.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Load snapshot from another client.

    Usage:
        bivorant [client_id]

    Examples:
        bivorant
        bivorant 2
    )";

constexpr const char* kDesc = "Optional Client ID if loading another client's snapshot";

vk::Coro run(nb::object self) {
    nb::object key = vk::attr_path<"velkor.cmds.utils.clientSnapshotKey">()(self.attr("otherClientId"));
    nb::object cons = self.attr("cache").attr("get")(key);
    if (!vk::truthy(cons)) co_return nb::bool_(false);
    bool loaded = false;
    try {
        const nb::object contracts = cons.attr("get")("contracts", nb::list());
        nb::object state = self.attr("state");
        co_await state.attr("addQuotesFromContracts")(contracts);
        vk::log::info("Restored {} quotes from snapshot", nb::len(contracts));
        loaded = true;
    } catch (const nb::python_error&) {
        // Not a snapshot map, or the host refused a contract: what was handed over stays.
    }
    co_return nb::bool_(loaded);
}

}  // namespace

VK_MODULE(bivorant, m) {
    cmd::Command(m, "IOpQuoteLoadSnapshot", {"bivorant"})
        .help(kHelp)
        .gateway()
        .arg("*otherClientId",
             {.desc = kDesc,
              .shown_as = "client_id",
              .help = "Client ID to load snapshot from (optional, defaults to current client)",
              .convert_with_state = cmd::client_id_converter(),
              .annotation = vk::builtin("int")})
        .run(&run);
}
