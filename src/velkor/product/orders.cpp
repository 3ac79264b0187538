// The broker's answer to an order or a change, read from the broker client's events: an error
// for the order's id is a refusal; a status the order reaches without an error is the answer
// that it works (or, after a change, the acknowledgement); a fill is one too.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <utility>

#include <vk/vk.hpp>

#include <vk/numbers.hpp>
#include "velkor/product/answers.hpp"
#include "velkor/product/orders.hpp"

namespace product {
using namespace nb::literals;

namespace {

bool taken_status(nb::handle status) {
    for (const char* s : {"PreSubmitted", "Submitted", "Filled"})
        if (status.equal(nb::str(s))) return true;
    return false;
}

bool ended_status(nb::handle status) {
    for (const char* s : {"Cancelled", "ApiCancelled", "Inactive"})
        if (status.equal(nb::str(s))) return true;
    return false;
}

// Each listener connected to its event for as long as this lives: the wait for the broker's
// answer, however it ends (answered, timed out, cancelled).
class Listening {
  public:
    explicit Listening(std::initializer_list<std::pair<nb::object, nb::object>> pairs) {
        try {
            for (const auto& [event, listener] : pairs) {
                event.attr("connect")(listener, "keep_ref"_a = true);
                events_.append(event);
                listeners_.append(listener);
            }
        } catch (...) {
            disconnect();
            throw;
        }
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() {
        vk::cleanup(events_, [this] { disconnect(); });
    }

  private:
    void disconnect() {
        for (size_t i = 0; i < nb::len(events_); ++i) events_[i].attr("disconnect")(listeners_[i]);
    }

    nb::list events_, listeners_;
};

void settle(nb::handle answered, nb::handle value) {
    if (!vk::truthy(answered.attr("done")())) answered.attr("set_result")(value);
}

// Settles the answer with the refusal an error for the order's id is, unless the error is
// merely informational. The contract comes last, and is None for an order's error from a
// gateway (the client names contracts of data requests only).
nb::object refusal_listener(const nb::object& answered, const nb::object& orderId) {
    return nb::cpp_function(
        [answered, orderId](nb::handle reqId, nb::handle code, nb::handle text, nb::args) {
            if (!reqId.equal(orderId) || leaves_order_working(nb::cast<long>(code))) return;
            settle(answered, nb::make_tuple(code, text));
        });
}

// What waits on an answer: through the broker port the seconds count from when the client
// library let the request out (`answerWithin`): a request held in its queue behind a burst has
// not reached the gateway yet. Elsewhere a plain `asyncio.wait_for`.
nb::object waiter(nb::handle ib) {
    return nb::hasattr(ib, "answerWithin") ? ib.attr("answerWithin") : vk::import("asyncio").attr("wait_for");
}

// The answer once settled; None when `seconds` pass first; the text of the library's holding
// back (a str) when it still held the request once HELD_ANSWER_WAIT had passed.
vk::Coro answer_within(nb::object ib, nb::object answered, double seconds) {
    const nb::object wait = waiter(ib);
    try {
        co_return co_await wait(answered, nb::float_(seconds));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        if (std::string why = vk::str(nb::str(e.value())); !why.empty()) co_return vk::pystr(why);
    }
    co_return nb::none();
}

}  // namespace

vk::Coro broker_answer(nb::object ib, nb::object trade, double seconds) {
    nb::handle asyncio = vk::import("asyncio");
    const nb::object answered = asyncio.attr("get_running_loop")().attr("create_future")();
    const nb::object orderId = trade.attr("order").attr("orderId");

    const nb::object onError = refusal_listener(answered, orderId);
    // A status reached with an error is followed by that error's own event, which says why.
    const nb::object onStatus = nb::cpp_function([answered](nb::handle t) {
        const nb::object log = t.attr("log");
        const nb::object last = nb::len(log) ? nb::object(log[nb::len(log) - 1]) : nb::object(nb::none());
        if (!last.is_none() && vk::truthy(last.attr("errorCode"))) return;
        const nb::object status = t.attr("orderStatus").attr("status");
        if (taken_status(status))
            settle(answered, nb::bool_(true));
        else if (ended_status(status))
            settle(answered,
                   nb::make_tuple(nb::none(), last.is_none() ? nb::object(status) : last.attr("message")));
    });
    const nb::object onFill =
        nb::cpp_function([answered](nb::handle, nb::handle) { settle(answered, nb::bool_(true)); });

    const Listening listening({{ib.attr("errorEvent"), onError},
                               {trade.attr("statusEvent"), onStatus},
                               {trade.attr("fillEvent"), onFill}});
    co_return co_await answer_within(ib, answered, seconds);
}

namespace {

bool same_value(nb::handle a, nb::handle b) {
    const double x = vk::float_or_nan(a), y = vk::float_or_nan(b);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y || std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y));
}

// Whether the broker's report of the order shows the changed values.
bool carries(nb::handle reported, nb::handle changed) {
    for (const char* field : {"totalQuantity", "lmtPrice", "auxPrice"})
        if (!same_value(reported.attr(field), changed.attr(field))) return false;
    return true;
}

}  // namespace

vk::Coro change_answer(nb::object ib, nb::object trade, nb::object changed, double seconds) {
    nb::handle asyncio = vk::import("asyncio");
    const nb::object answered = asyncio.attr("get_running_loop")().attr("create_future")();
    const nb::object orderId = trade.attr("order").attr("orderId");
    const nb::object clientId = trade.attr("order").attr("clientId");

    const nb::object onError = refusal_listener(answered, orderId);
    // The broker reports the order as it now works: the acknowledgement, once it carries the
    // change (an earlier report of the old values is no answer).
    const nb::object onOpenOrder = nb::cpp_function([answered, orderId, clientId, changed](nb::handle t) {
        const nb::object order = t.attr("order");
        if (!order.attr("orderId").equal(orderId) || !order.attr("clientId").equal(clientId)) return;
        if (carries(order, changed)) settle(answered, nb::bool_(true));
    });
    // An order ended by an error is followed by that error's own event, which says why. The
    // broker's report of the order as changed, when a list of the open orders is asked for
    // meanwhile, goes to that list and to no event of the client library (which still writes it
    // into the trade's order): the status that follows it tells, read with that order.
    const nb::object onStatus = nb::cpp_function([answered, changed](nb::handle t) {
        const nb::object status = t.attr("orderStatus").attr("status");
        if (!ended_status(status)) {
            if (carries(t.attr("order"), changed)) settle(answered, nb::bool_(true));
            return;
        }
        const nb::object log = t.attr("log");
        const nb::object last = nb::len(log) ? nb::object(log[nb::len(log) - 1]) : nb::object(nb::none());
        if (!last.is_none() && vk::truthy(last.attr("errorCode"))) return;
        settle(answered,
               nb::make_tuple(nb::none(), last.is_none() ? nb::object(status) : last.attr("message")));
    });
    const nb::object onLost = nb::cpp_function([answered](nb::args) { settle(answered, nb::none()); });

    const Listening listening({{ib.attr("errorEvent"), onError},
                               {ib.attr("openOrderEvent"), onOpenOrder},
                               {trade.attr("statusEvent"), onStatus},
                               {ib.attr("disconnectedEvent"), onLost}});
    if (!vk::truthy(ib.attr("isConnected")())) co_return nb::none();
    co_return co_await answer_within(ib, answered, seconds);
}

vk::Coro quotes_arrived(nb::object ib, std::function<bool()> ready, double seconds, Counted counted) {
    if (ready()) co_return nb::bool_(true);
    const auto judge = std::make_shared<std::function<bool()>>(std::move(ready));
    const nb::object arrived = vk::import("asyncio").attr("get_running_loop")().attr("create_future")();
    // Judged as the updates are read, so that the waiter is woken once, when its quote is there
    // (or to raise what judging it raised), not at every run of ticks of any quote.
    const nb::object onTickers = nb::cpp_function([arrived, judge](nb::args) {
        if (vk::truthy(arrived.attr("done")())) return;
        bool now = true;
        try {
            now = (*judge)();
        } catch (...) {  // raised again by the waiter's own check
        }
        if (now) settle(arrived, nb::bool_(true));
    });
    const Listening listening({{ib.attr("pendingTickersEvent"), onTickers}});
    if (counted == Counted::from_now) {
        co_await answer_within(nb::none(), arrived, seconds);
    } else {
        try {
            co_await waiter(ib)(arrived, nb::float_(seconds));
        } catch (nb::python_error& e) {
            // A bare timeout is the quote's own; one that says why (the library held the request
            // back past its bound) is the caller's to say.
            if (!e.matches(PyExc_TimeoutError) || vk::truthy(e.value().attr("args"))) throw;
        }
    }
    co_return nb::bool_((*judge)());
}

std::optional<std::string> held_back(nb::handle answer) {
    if (!nb::isinstance<nb::str>(answer)) return std::nullopt;
    return vk::str(answer);
}

std::optional<std::string> refusal_of(nb::handle answer) {
    if (!nb::isinstance<nb::tuple>(answer)) return std::nullopt;
    if (answer[0].is_none()) return vk::format("{}", answer[1]);
    return vk::format("error {}: {}", answer[0], answer[1]);
}

std::optional<std::string> filled_words(nb::handle trade) {
    const nb::object status = trade.attr("orderStatus");
    const double filled = vk::float_or_nan(status.attr("filled"));
    if (!(filled > 0)) return std::nullopt;
    const double whole = vk::float_or_nan(trade.attr("order").attr("totalQuantity"));
    const double price = vk::float_or_nan(status.attr("avgFillPrice"));
    return vk::format("{} of {} at {}", vk::formatted(nb::float_(filled), "g"),
                      vk::formatted(nb::float_(whole), "g"), vk::formatted(nb::float_(price), "g"));
}

double trade_price(double signedQuantity, std::optional<double> limit, double bid, double ask) {
    if (signedQuantity > 0) {
        if (!limit) return ask;
        return std::isfinite(ask) ? std::min(*limit, ask) : *limit;
    }
    if (!limit || !std::isfinite(bid)) return bid;
    return std::max(*limit, bid);
}

void log_unsent(nb::handle label, nb::handle answers) {
    for (nb::handle answer : answers)
        if (const std::optional<nb::object> error = product::error_of(answer))
            vk::log::error("[{}] Not sent: {}", label, *error);
}

}  // namespace product
