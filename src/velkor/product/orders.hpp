// Orders as commands send them: what the broker answers an order or a change with.
//
//   const nb::object trade = ib.attr("placeOrder")(contract, order);
//   const nb::object said = co_await product::broker_answer(ib, trade, wait);   // right after sending
//   if (const auto refusal = product::refusal_of(said)) ...                     // "error 201: ..."
//   product::filled_words(trade).value_or("none filled");                       // "2 of 2 at 169.99"
//   product::log_unsent(symbol, co_await gather(buys...));                      // the orders buy refused
//   const double at = product::trade_price(-10, 1.0, 236.2, 236.3);              // 236.2: the bid
//   const double bid = product::quoted_bid(vk::float_or_nan(ticker.attr("bid")), true);  // a leg's 0
//   if (product::is_notice(code)) return;                                        // no refusal
//   co_await product::quotes_arrived(ib, [&] { return two_sided(entry); }, wait); // the order's quote
//   co_await product::quotes_arrived(ib, ready, wait, product::Counted::from_release); // after the pace
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>
#include <vk/coro.hpp>

namespace product {
namespace nb = nanobind;

// Whether an error code of the gateway's is one of its notices (2100 to 2199, 165, 492, 10167):
// a word on a request or on the session, never the refusal of what was asked.
constexpr bool is_notice(long code) {
    return code == 165 || code == 492 || code == 10167 || (code >= 2100 && code < 2200);
}

// Whether a word of the broker's about an order leaves it working: held until the open (399),
// shares to locate for a short sale (404), and the gateway's notices.
constexpr bool leaves_order_working(long code) {
    return code == 399 || code == 404 || is_notice(code);
}

// Waits, `seconds` at most, for the broker's answer to the order or change that `trade` has just
// sent. Call it right after `placeOrder`, before anything else awaits, so no answer slips by.
// Answers None when the broker said nothing in time; True when it took the order (working,
// filled) or the change (acknowledged); an (error code, reason) tuple when it refused it (the
// code None when an order ended cancelled or inactive without an error); the text of held_back
// when the client library still held the order back. Informational messages about an order
// (held until the open, shares to locate) are no refusal.
VK_API vk::Coro broker_answer(nb::object ib, nb::object trade, double seconds);

// Waits, `seconds` at most, for the broker to acknowledge the change that `changed` (an order
// sent with the id of the working order behind `trade`) asks for: True once the broker reports
// the order working with the changed quantity and prices; an (error code, reason) tuple when it
// refused the change; None when it said nothing in time or the session was lost; the text of
// held_back when the library still held the change back. Call it right after `placeOrder`, as
// broker_answer.
VK_API vk::Coro change_answer(nb::object ib, nb::object trade, nb::object changed, double seconds);

// How the seconds of a wait on a quote count: from now, or only once the client library has let
// out the requests it holds back behind its pace (`ib.answerWithin`, the broker port's): a quote
// asked for behind a burst of requests has not reached the gateway yet.
enum class Counted { from_now, from_release };

// Waits, `seconds` at most, until `ready()` holds: checked now, then as each run of the broker
// client's quote updates is read (its `pendingTickersEvent`, which `ib`, the client or the order
// gate, carries), never on a timer of its own, so that what waits on a quote goes on in the turn
// after the one that brought it. Answers True when `ready()` held, False when the time ran out.
// An exception of `ready()` is raised here, at its next check. Counted from the library's
// release, a wait the library's holding back outlasted (HELD_ANSWER_WAIT) raises the
// TimeoutError that says so, for the caller to refuse with.
VK_API vk::Coro quotes_arrived(nb::object ib, std::function<bool()> ready, double seconds,
                               Counted counted = Counted::from_now);

// Why an answer of broker_answer or change_answer did not come: the client library still held
// the request back once HELD_ANSWER_WAIT had passed ("the client library held the request back
// past HELD_ANSWER_WAIT (120 s)"); nothing when it came, was refused or the gateway was silent.
VK_API std::optional<std::string> held_back(nb::handle answer);

// The refusal in an answer of broker_answer as a trader reads it ("error 201: reason"); nothing
// when the broker took the order or said nothing.
VK_API std::optional<std::string> refusal_of(nb::handle answer);

// What the order behind `trade` has filled, as a trader reads it: "2 of 2 at 169.99" (filled, of
// its whole quantity, at the average fill price); nothing while none of it has filled.
VK_API std::optional<std::string> filled_words(nb::handle trade);

// Logs at error level, as "[label] Not sent: reason", each answer of the order-entry command
// `buy` among `answers` that is an error map: a command that sends its orders through `buy` and
// answers nothing of its own still names every order that did not go out.
VK_API void log_unsent(nb::handle label, nb::handle answers);

// One side of a contract's live quote as an order reads it: NaN while it has not come, or where
// the broker says there is none (below 0: its -1). A bid of 0 is a price for a leg of a spread,
// which is priced by its legs (the sold leg of an option worth next to nothing shows one); an
// outright order has nothing to sell into at 0. An ask of 0 is none. A combination's own quote is
// read as it stands (below 0 it is a credit).
inline double quoted_bid(double bid, bool leg) {
    return bid > 0 || (leg && bid == 0) ? bid : std::nan("");
}
inline double quoted_ask(double ask) {
    return ask > 0 ? ask : std::nan("");
}

// The price an order of `signedQuantity` (negative sells) can trade at: a buy's limit, or the
// ask where the limit reaches through it; a sell's limit, or the bid where it reaches through it;
// without a limit, the side it takes. NaN when the quote it needs is not there (NaN sides).
VK_API double trade_price(double signedQuantity, std::optional<double> limit, double bid, double ask);

}  // namespace product
