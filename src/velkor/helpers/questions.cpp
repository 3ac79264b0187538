// Questions for the host's `qask`, and the order in which order pickers list trades.
//
// Q(text, choices=None): a question answered by typing, or with `choices` (questionary
// `Choice` entries) by picking one; CB(text, choices): a checkbox, answered with the list of
// the ticked entries' values. `qask` answers each under its text. tradeOrderCmp(trade): the
// sort key that groups a client's orders by contract, then by limit price.
#include <cmath>
#include <limits>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object make_question(nb::handle text, nb::handle choices, bool multiple) {
    vk::expect(text, vk::builtin("str"), multiple ? "CB" : "Q", "text");
    nb::object listed = choices.is_none() ? nb::none() : nb::object(nb::list(choices));
    return vk::import("velkor.helpers").attr("Question")(text, listed, nb::bool_(multiple));
}

nb::object question(nb::handle text, nb::handle choices) {
    return make_question(text, choices, false);
}

nb::object checkbox(nb::handle text, nb::handle choices) {
    return make_question(text, choices, true);
}

// A limit price that is unset (the broker's largest double), missing or not a number sorts last.
double price_key(nb::handle price) {
    if (price.is_none()) return std::numeric_limits<double>::infinity();
    const double value = nb::cast<double>(vk::builtin("float")(price));
    if (std::isnan(value) || value == std::numeric_limits<double>::max())
        return std::numeric_limits<double>::infinity();
    return value;
}

nb::object trade_order_key(nb::handle trade) {
    nb::object contract = trade.attr("contract");
    nb::object order = trade.attr("order");
    nb::object local = contract.attr("localSymbol");
    nb::object name = vk::truthy(local) ? local : contract.attr("symbol");
    return nb::make_tuple(nb::str(name), nb::float_(price_key(order.attr("lmtPrice"))));
}

}  // namespace

VK_MODULE_PART(questions, m) {
    vk::Record(m, "Question")
        .doc(
            "One question for the host's qask: its text, the entries to pick from (None: typed), and "
            "whether several may be ticked.")
        .field("name")
        .field("choices", nb::none())
        .field("multiple", nb::bool_(false))
        .build();
    m.def("Q", &question, "text"_a, "choices"_a.none() = nb::none(),
          "A question answered by typing, or by picking one of `choices`; answered under `text`.");
    m.def("CB", &checkbox, "text"_a, "choices"_a,
          "A checkbox over `choices`, answered under `text` with the list of the ticked values.");
    m.def("tradeOrderCmp", &trade_order_key, "trade"_a,
          "Sort key of an open trade: its contract's local symbol (or symbol), then its limit price.");
}
