// The `bexilt` command: the contracts of open orders (all, or those of the order ids typed)
// into the live quote table. A contract id the host does not hold yet (each leg's, for a
// combination) is qualified first, one at a time, each test made right before its own
// qualification so that an id qualified earlier in the run is not asked for again.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Add symbols from active orders to the live quotes view.

    Usage:
        bexilt [order_id...]

    Returns:
        Quotes added to live display. No return value.

    Examples:
        # Add all order symbols
        bexilt

        # Add specific order
        bexilt 123 456
    )";

// Words -> order ids: an int stays, anything else is read as a base-10 integer.
nb::list order_ids(nb::handle words) {
    nb::list ids;
    for (nb::handle word : nb::iter(words))
        ids.append(nb::isinstance<nb::int_>(word) ? nb::borrow(word) : cmd::typed_count(word, "an order id"));
    return ids;
}

// The contract ids of a trade's contract that qualification may need: each leg's for a
// combination, else its own.
nb::list contract_ids(nb::handle contract) {
    nb::list ids;
    nb::object legs = contract.attr("comboLegs");
    if (vk::truthy(legs)) {
        for (nb::handle leg : nb::list(legs)) ids.append(leg.attr("conId"));
    } else {
        ids.append(contract.attr("conId"));
    }
    return ids;
}

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    const nb::list trades(self.attr("ib").attr("openTrades")());
    const nb::list wanted(self.attr("orderIds"));

    nb::list addTrades;
    if (nb::len(wanted) == 0) {
        addTrades = trades;
    } else {
        // Each id looked up, not through the whole list (a thousand ids made a million looks);
        // an id listed twice is the first trade's.
        nb::dict byId;
        for (nb::handle trade : trades) byId.attr("setdefault")(trade.attr("order").attr("orderId"), trade);
        for (nb::handle id : wanted) {
            const nb::object trade = byId.attr("get")(id);
            if (trade.is_none())
                vk::log::error("No order found for id {}", id);
            else
                addTrades.append(trade);
        }
    }
    if (nb::len(addTrades) == 0) co_return nb::none();

    nb::list contracts;
    for (nb::handle trade : addTrades) {
        nb::object contract = trade.attr("contract");
        for (nb::handle conId : contract_ids(contract)) {
            if (vk::contains(state.attr("conIdCache"), conId)) continue;
            co_await state.attr("qualify")(vk::import("ib_async").attr("Contract")("conId"_a = conId));
        }
        contracts.append(contract);
    }
    co_await state.attr("addQuotesFromContracts")(contracts);
    co_await self.attr("runoplive")("tolvenix");
    co_return nb::none();
}

}  // namespace

VK_MODULE(bexilt, m) {
    cmd::Command(m, "IOpQuotesAddFromOrderId", {"bexilt"})
        .help(kHelp)
        .gateway()
        .arg("*orderIds", {.shown_as = "order_id",
                           .help = "Specific order IDs to add quotes for (optional)",
                           .convert = nb::cpp_function(&order_ids, nb::name("order_ids")),
                           .annotation = vk::builtin("list")[vk::builtin("int")]})
        .run(&run);
}
