// The `oskaret` command: reports the predicates of the host's runtime and which are active,
// all of them or those of the ids given.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(List all actively running predicates with their runtime IDs.

    Usage:
        oskaret [pid ...]

    Returns:
        Dictionary with active predicates and all predicates

    Examples:
        # List all predicates
        oskaret

        # List specific predicate
        oskaret 1 2 3
    )";

// Each word a whole number (a sign allowed), in order, duplicates kept.
nb::list whole_numbers(nb::handle words) {
    nb::list ids;
    for (nb::handle word : words) ids.append(cmd::typed_whole(word));
    return ids;
}

vk::Coro run(nb::object self) {
    const nb::object report = self.attr("state").attr("crandivRuntime").attr("report")();
    const nb::object all = report[nb::int_(0)], active = report[nb::int_(1)];
    const nb::object pformat = vk::import("prettyprinter").attr("pformat");
    const nb::object pids = self.attr("pids");
    if (nb::len(pids) > 0) {
        for (nb::handle pid : pids) {
            vk::log::info("[{}] Found ({}): {}", pid, vk::contains(active, pid) ? "ACTIVE" : "NOT ACTIVE",
                          pformat(all.attr("get")(pid)));
        }
        co_return nb::none();
    }
    vk::log::info("Active Predicates ({}): {}", nb::len(active), vk::builtin("sorted")(active));
    vk::log::info("All Predicates ({}):", nb::len(all));
    vk::log::info("{}", pformat(all));
    co_return nb::none();
}

}  // namespace

VK_MODULE(oskaret, m) {
    cmd::Command(m, "IOpPredicateList", {"oskaret"})
        .help(kHelp)
        .gateway()
        .arg("*pids", {.shown_as = "pid",
                       .help = "Optional predicate IDs to list details for",
                       .convert = nb::cpp_function(&whole_numbers),
                       .annotation = vk::builtin("list")})
        .run(&run);
}
