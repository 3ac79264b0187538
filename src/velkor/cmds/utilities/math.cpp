// The `math` command: evaluates one calculator expression against the live account and quote
// table through the host's calculator, and answers the value or the failure's own message.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Evaluate expressions with live portfolio data and market prices.

Uses prefix (Lisp-style) notation: (OPERATOR arg1 arg2 ...)

Requires a live gateway — without it all forms fail with 503.)";

vk::Coro run(nb::object self) {
    const nb::object parts = self.attr("parts");
    if (nb::len(parts) == 0) {
        vk::log::warning("[math] No expression provided!");
        co_return product::answer({product::error_entry("No expression provided"), {"success", false}});
    }
    const nb::object expression = nb::str(" ").attr("join")(parts);
    try {
        const nb::object value = self.attr("state").attr("calc").attr("calc")(expression);
        // A lookup alone that found nothing has no number to show.
        if (value.is_none())
            vk::raise(PyExc_TypeError, "The expression has no value: a lookup in it found nothing");
        vk::log::info("[{}]: {:,.4f}", expression, value);
        co_return product::answer({{"command", expression}, {"result", value}, {"success", true}});
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const nb::str message = nb::str(e.value());
        vk::log::warning("[{}]: calculation error: {}!", expression, message);
        co_return product::answer(
            {{"command", expression}, product::error_entry(message), {"success", false}});
    }
}

}  // namespace

VK_MODULE(math, m) {
    cmd::Command(m, "IOpCalculator", {"math"})
        .doc(kHelp)
        .gateway()
        .arg("*parts", {.desc = "Calculator input", .fallback = nb::list()})
        .run(&run);
}
