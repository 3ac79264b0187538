// The `scale` command: one order in the host's order language, handed to the host's scale-in
// automation as a background task named after the contract. It places no order itself, but the
// line ends only once the broker has answered the automation's first order (the host's
// `scaleInStarted`), so that an order the broker refuses is answered as refused, never as done.
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp =
    R"(Scale-in order entry with price stepping in tick increments until quantity filled.

    Usage:
        scale <order_command>

    Examples:
        # Scale in with market order
        scale AAPL 100 MKT

        # Scale in with limit order
        scale AAPL 100 LMT @ 150.00
    )";

// A failed internal check: a programming error, raised without a message.
void check(bool ok) {
    if (!ok) vk::raise_object(vk::builtin("AssertionError")());
}

// The words joined by blanks; a word holding a blank is wrapped in single quotes.
nb::str order_text(nb::handle words) {
    nb::list written;
    for (nb::handle word : words) {
        if (vk::contains(word, nb::str(" ")))
            written.append(nb::str("'") + nb::str(word) + nb::str("'"));
        else
            written.append(word);
    }
    return nb::str(nb::str(" ").attr("join")(written));
}

bool tick_bound_ok(nb::handle value) {
    return nb::isinstance<nb::float_>(value) || nb::isinstance(value, vk::cached<"decimal.Decimal">());
}

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::str text = order_text(self.attr("cmd"));
    nb::object request = state.attr("requestlang").attr("parse")(text);
    vk::log::info("[{}] Requesting: {}", text, request);
    self.attr("symbol") = request.attr("symbol");
    check(vk::truthy(self.attr("symbol")));
    nb::object qty = request.attr("qty");
    check(!qty.is_none() && vk::truthy(qty));

    nb::object found = co_await state.attr("positionalQuoteRepopulate")(self.attr("symbol"));
    self.attr("symbol") = found[0];
    nb::object contract = found[1];
    if (contract.is_none() || !vk::truthy(contract)) {
        vk::log::error("Contract not found for: {}", self.attr("symbol"));
        co_return product::error_answer("Contract not found");
    }
    nb::object name = cmd::helpers::name_for_contract(contract);
    nb::object config = request.attr("config");
    nb::object tickLow = config.attr("get")("ticklow", 0.25);
    nb::object tickHigh = config.attr("get")("tickhigh", 0.25);
    check(tick_bound_ok(tickLow));
    check(tick_bound_ok(tickHigh));
    nb::str title = nb::str("[{}] Scale-In Automation").format(name);
    nb::object automation =
        state.attr("positionActiveLifecycleDoctrine")(contract, request, tickLow, tickHigh);
    nb::object task = state.attr("task_create")(title, automation);
    nb::object refused = co_await state.attr("scaleInStarted")(task);
    if (!refused.is_none()) co_return product::error_answer(refused);
    co_return nb::none();
}

}  // namespace

VK_MODULE(scale, m) {
    nb::object listOfStr = vk::builtin("list").attr("__class_getitem__")(vk::builtin("str"));
    cmd::Command(m, "IOpScaleOrder", {"scale"})
        .help(kHelp)
        .gateway()
        .arg("*cmd", {.desc = "Command in Order Lang format for buying or selling or previewing operations",
                      .shown_as = "order_command",
                      .help = "Order command in Order Lang format (same as buy command)",
                      .annotation = listOfStr})
        .run(&run);
}
