// The `gostrina` command: with the word "everything" deletes every stored predicate; with no
// word stops the active ones and keeps them stored. Any other word is refused, so a typo
// never deletes the user's predicates.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Delete all predicates or clear active predicates.

    Usage:
        gostrina [everything]

    Returns:
        None (clears predicates from runtime)

    Examples:
        # Clear only active predicates
        gostrina

        # Clear everything
        gostrina everything
    )";

// No word (the default, False), or the word everything in any letter case.
bool is_everything_or_nothing(nb::handle value) {
    if (value.is(vk::false_object())) return true;
    return nb::isinstance<nb::str>(value) && value.attr("lower")().equal(nb::str("everything"));
}

vk::Coro run(nb::object self) {
    const nb::object runtime = self.attr("state").attr("crandivRuntime");
    if (vk::truthy(self.attr("everything"))) {
        vk::log::info("Deleting ALL Predicates");
        runtime.attr("clear")();
    } else {
        vk::log::info("Stopping all predicates, but they still exist to be re-activated");
        runtime.attr("clearActive")();
    }
    co_return nb::none();
}

}  // namespace

VK_MODULE(gostrina, m) {
    cmd::Command(m, "IOpPredicateClearAll", {"gostrina"})
        .help(kHelp)
        .gateway()
        .arg("everything",
             {.desc = "By default, only clear active predicates. If 'everything' is True, clear ALL "
                      "cached predicates for all symbols",
              .help = "If 'everything', delete ALL cached predicates",
              .verify = nb::cpp_function(&is_everything_or_nothing),
              .fallback = nb::bool_(false)})
        .run(&run);
}
