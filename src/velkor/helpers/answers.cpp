// brokerAnswer, changeAnswer and brokerRefusal: what the broker said to an order, a change or a
// cancel, leavesOrderWorking: whether its word ends nothing, and filledWords: what an order
// filled; as the order commands read them (product/orders.hpp), for the host's own orders (the
// scale-in) and the cancels it follows; quotesArrived, the wait on an order's quote; tradeOf, an
// order's trade looked up in the client library's own store (product/trades.hpp).
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <velkor/product/orders.hpp>
#include <velkor/product/trades.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

VK_MODULE_PART(answers, m) {
    vk::def_coroutine(
        m, "brokerAnswer", &product::broker_answer, "ib"_a, "trade"_a, "seconds"_a,
        "The broker's answer to the order `trade` has just sent, waited for `seconds` at most:\n"
        "True once it works or filled, an (error code, reason) tuple when it was refused (the\n"
        "code None for an order ended without an error), None when nothing came in time. Await it\n"
        "right after sending the order, before anything else awaits, so no answer slips by.");
    vk::def_coroutine(
        m, "changeAnswer", &product::change_answer, "ib"_a, "trade"_a, "changed"_a, "seconds"_a,
        "The broker's answer to the change `changed` (an order sent with the id of the working\n"
        "order behind `trade`): True once it reports the order carrying it, an (error code,\n"
        "reason) tuple when it refused it, None when nothing came in time or the session was\n"
        "lost. Await it right after sending the change, as brokerAnswer.");
    vk::def_coroutine(
        m, "quotesArrived",
        [](nb::object ib, nb::object ready, double seconds) {
            return product::quotes_arrived(std::move(ib), [ready] { return vk::truthy(ready()); }, seconds);
        },
        "ib"_a, "ready"_a, "seconds"_a,
        "Waits, `seconds` at most, until `ready()` is true: judged now, then as each run of the\n"
        "broker client's quote updates is read (`ib.pendingTickersEvent`), never on a timer of its\n"
        "own. True when it held, False when the time ran out.");
    m.def("brokerRefusal", &product::refusal_of, "answer"_a,
          nb::sig("def brokerRefusal(answer: object) -> str | None"),
          "The refusal in an answer of brokerAnswer or changeAnswer as a trader reads it (\"error 201:\n"
          "reason\"); None when the broker took the order or said nothing.");
    m.def("leavesOrderWorking", &product::leaves_order_working, "code"_a,
          nb::sig("def leavesOrderWorking(code: int) -> bool"),
          "Whether the broker's error `code` about an order leaves it working (a notice, the order held\n"
          "until the open, shares to locate for a short sale), never the refusal of what was asked.");
    m.def("filledWords", &product::filled_words, "trade"_a,
          nb::sig("def filledWords(trade: object) -> str | None"),
          "What the order behind `trade` has filled, as a trader reads it (\"2 of 2 at 169.99\": filled,\n"
          "of its whole quantity, at the average fill price); None while none of it has filled.");
    m.def("tradeOf", &product::order_trade, "client"_a, "clientId"_a, "orderId"_a,
          nb::sig("def tradeOf(client: object, clientId: int, orderId: int) -> object | None"),
          "The trade the broker client `client` keeps of order `orderId` of client `clientId` (working\n"
          "or ended), or None: looked up by the key the client library keeps it under, never a walk\n"
          "of every trade of the session.");
}
