// The `balance` command: the host's account summary, all of it or the values whose names begin
// with one of the typed words (case ignored); the answer is always the whole summary.
#include <string>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Display account balance summary with available funds and buying power.

    Usage:
        balance [field...]

    Examples:
        # Show full balance
        balance

        # Show specific field
        balance AvailableFunds

        # Show multiple fields
        balance AvailableFunds BuyingPower
    )";

// Only the logged text depends on the typed words; with none typed, the summary is formatted as it
// stands, without building a selection.
vk::Coro run(nb::object self) {
    nb::object summary = self.attr("state").attr("summary");
    nb::object fields = self.attr("fields");
    nb::handle pformat = vk::import("prettyprinter").attr("pformat");
    nb::object shown;
    if (!vk::truthy(fields)) {
        shown = pformat(summary);
    } else {
        std::vector<nb::object> prefixes;
        // Both sides are lowercased before comparing, the words once here and each name in the
        // loop below, so `avail` finds `AvailableFunds` but `funds` does not: the match is at the
        // start only.
        for (nb::handle word : fields) prefixes.push_back(word.attr("lower")());
        nb::dict selection;
        // Walking the summary rather than the words keeps the summary's own order in the
        // selection, whatever order the words were typed in.
        for (nb::handle item : summary.attr("items")()) {
            nb::object name = item[0];
            nb::object lowered = name.attr("lower")();
            for (const nb::object& prefix : prefixes) {
                if (vk::truthy(lowered.attr("startswith")(prefix))) {
                    selection[name] = item[1];
                    // One matching prefix is enough; further words could only store the same entry
                    // again.
                    break;
                }
            }
        }
        // When no name matches, this formats an empty dict and the command still succeeds.
        shown = pformat(selection);
    }
    vk::log::info("{}", shown);
    co_return summary;
}

}  // namespace

VK_MODULE(balance, m) {
    cmd::Command(m, "IOpBalance", {"balance"})
        .help(kHelp)
        .gateway()
        .arg("*fields",
             {
                 .shown_as = "field",
                 .help = "Specific balance fields to display (optional). Partial match supported.",
             })
        .run(&run);
}
