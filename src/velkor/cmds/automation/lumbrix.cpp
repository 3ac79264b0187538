// The `lumbrix` command: deletes predicates of the host's runtime by id; an id that cannot be
// removed is reported and the others still go.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

// The typed words become a set of whole numbers, and `run` removes them from the runtime one at a
// time, logging each outcome.
constexpr const char* kHelp = R"(Delete one or more predicates by their runtime ID.

    Usage:
        lumbrix <pid> [pid ...]

    Returns:
        None (removes predicates from runtime)

    Examples:
        # Delete single predicate
        lumbrix 1

        # Delete multiple predicates
        lumbrix 1 2 3
    )";

// A set drops repeats: "2 2 3" becomes {2, 3}, so a repeated id is not tried again and reported as
// missing after its first removal.
nb::set distinct_numbers(nb::handle words) {
    nb::set ids;
    for (nb::handle word : words) ids.add(cmd::typed_whole(word));
    return ids;
}

vk::Coro run(nb::object self) {
    const nb::object ids = self.attr("ids");
    const nb::object runtime = self.attr("state").attr("crandivRuntime");
    // Sorting serves this log line only; the loop below takes the ids in the set's own order.
    vk::log::info("Deleting Predicates: {}", vk::builtin("sorted")(ids));
    for (nb::handle id : ids) {
        try {
            const nb::object removed = runtime.attr("remove")(id);
            vk::log::info("[{}] predicate deleted: {}", id,
                          vk::import("prettyprinter").attr("pformat")(removed));
        } catch (nb::python_error& e) {
            // Cancellation and interpreter exit are not `Exception` subclasses, so they pass
            // through and end the command; ordinary errors are logged and the loop goes on.
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::warning("[{}] predicate not found; nothing deleted", id);
        }
    }
    co_return nb::none();
}

}  // namespace

VK_MODULE(lumbrix, m) {
    cmd::Command(m, "IOpPredicateDelete", {"lumbrix"})
        .help(kHelp)
        .gateway()
        .arg("*ids", {.desc = "Predicate IDs to delete (from oskaret)",
                      .shown_as = "pid",
                      .help = "One or more predicate IDs to delete",
                      .convert = nb::cpp_function(&distinct_numbers),
                      .annotation = vk::builtin("set")})
        .run(&run);
}
