// The `cancel` command: cancellation requests for this client's own open orders, chosen by
// order id, by wildcard pattern over the local symbol, by quote-table row, or in a checkbox.
//
// Requests are sent without waiting for the broker's answer, one per order however many words
// select it (the host follows each up and says the broker's answer when it comes), in turns of
// at most BULK_TURN seconds of the event loop. An id of an
// order that has ended (filled, cancelled) is said as such, never as an order not found. A row that holds no
// quote selects nothing. "safe" is a mode word, not a pattern: it keeps the selection to parent orders
// (alone: every parent order of this client).
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Cancel waiting orders via order IDs or interactive prompt.

    Usage:
        cancel [order_id... | glob_pattern... | safe]
        cancel :N  (cancel order by quote row number)

    Arguments:
        * order_id: Specific order ID to cancel (optional)
        * glob_pattern: Glob pattern to match symbol names (e.g., "AAPL*")
        * safe: Only cancel parent orders, not attached child orders
        * :N: Cancel order by quote row number N

    Returns:
        None. Orders are cancelled directly via IBKR API.

    Examples:
        # Cancel specific order
        cancel 123

        # Cancel all orders for AAPL
        cancel AAPL*

        # Cancel all parent orders (safe mode)
        cancel safe

        # Interactive cancel (no args)
        cancel
    )";

constexpr const char* kQuestion = "Orders to Cancel";
constexpr const char* kSafe = "safe";

// Words -> a set: a word of digits is an order id (007 is 7), any other word a pattern. Digits of
// another script are no order id and match no symbol: refused by name.
nb::object order_words(nb::handle words) {
    nb::object found = vk::builtin("set")();
    for (nb::handle word : words) {
        const bool digits = nb::isinstance<nb::str>(word) && vk::truthy(word.attr("isdecimal")());
        found.attr("add")(digits ? cmd::typed_count(word, "an order id") : nb::borrow(word));
    }
    return found;
}

nb::object last_status(nb::handle trade) {
    nb::object log = trade.attr("log");
    return nb::len(log) > 0 ? nb::object(log[nb::len(log) - 1].attr("status")) : nb::object(nb::str(""));
}

bool own(nb::handle state, nb::handle trade) {
    return trade.attr("orderStatus").attr("clientId").equal(state.attr("clientId"));
}

bool is_parent(nb::handle order) {
    return order.attr("parentId").equal(nb::int_(0));
}

// The selection: each order once, in the order first selected.
class Selection {
  public:
    void add(nb::handle order) {
        if (seen_.insert(order.ptr()).second) orders_.append(order);
    }
    const nb::list& orders() const { return orders_; }

  private:
    nb::list orders_;  // holds the orders that `seen_` points at
    std::unordered_set<PyObject*> seen_;
};

// ---- interactive ------------------------------------------------------------------------

nb::object cancel_label(nb::handle state, nb::handle trade) {
    nb::object order = trade.attr("order");
    nb::object contract = trade.attr("contract");
    nb::handle toFloat = vk::builtin("float");
    nb::object decimals = state.attr("decimals")(contract);
    nb::object places = vk::truthy(decimals) ? nb::object(decimals) : nb::object(nb::int_(4));
    nb::object value = toFloat(order.attr("totalQuantity")) * toFloat(order.attr("lmtPrice")) *
                       toFloat(state.attr("multiplier")(contract));
    return nb::str("[{}] {} {} {:>5} ({} * ${:.2f}) == ${:,.{}f} status:{} events:{}")
        .format(order.attr("orderId"), order.attr("action"), nb::str(state.attr("nameForContract")(contract)),
                nb::str(order.attr("orderType")), nb::str(order.attr("totalQuantity")),
                toFloat(order.attr("lmtPrice")), value, places, last_status(trade),
                nb::len(nb::object(trade.attr("log"))));
}

// This client's open orders, but those the broker refused, in a checkbox in the helpers' order.
nb::list checkbox(nb::handle state, nb::handle ib) {
    nb::list listed;
    for (nb::handle trade : ib.attr("openTrades")())
        if (own(state, trade) && !last_status(trade).equal(nb::str("Inactive"))) listed.append(trade);
    nb::handle helpers = vk::import("velkor.helpers");
    nb::object ordered = vk::builtin("sorted")(listed, "key"_a = helpers.attr("tradeOrderCmp"));

    nb::handle Choice = vk::import("questionary").attr("Choice");
    nb::list choices;
    for (nb::handle trade : ordered) choices.append(Choice(cancel_label(state, trade), trade.attr("order")));
    nb::list asked;
    asked.append(helpers.attr("CB")(kQuestion, "choices"_a = choices));
    return asked;
}

// ---- by words ---------------------------------------------------------------------------

// This client's trade of order `id` (working or ended), or None: looked up where the broker
// client keeps it, so that a line of a thousand ids reads no list of every order a thousand times.
nb::object own_trade(nb::handle state, nb::handle ib, nb::handle id) {
    return ib.attr("tradeOf")(state.attr("clientId"), id);
}

bool is_done(nb::handle trade) {
    return vk::contains(vk::cached<"ib_async.OrderStatus.DoneStates">(),
                        trade.attr("orderStatus").attr("status"));
}

void select_by_id(nb::handle state, nb::handle ib, nb::handle id, bool parentsOnly, Selection& selection) {
    const nb::object trade = own_trade(state, ib, id);
    if (trade.is_none() || is_done(trade)) return;
    const nb::object order = trade.attr("order");
    if (!parentsOnly || is_parent(order)) selection.add(order);
}

void select_by_pattern(nb::handle state, nb::handle ib, nb::object pattern, bool parentsOnly,
                       Selection& selection) {
    nb::handle matches = vk::cached<"fnmatch.fnmatchcase">();
    bool resolved = false;
    for (nb::handle trade : ib.attr("openTrades")()) {
        if (!own(state, trade)) continue;
        if (!resolved && nb::len(pattern) > 0 && vk::str(pattern).front() == ':') {
            // A quote row stands for its symbol; a row that holds none selects nothing.
            pattern = state.attr("quoteResolve")(pattern)[0];
            if (!vk::truthy(pattern)) return;
            pattern = nb::str(pattern);
        }
        resolved = true;
        nb::object order = trade.attr("order");
        nb::object name = nb::str(trade.attr("contract").attr("localSymbol")).attr("replace")(" ", "");
        if (!vk::truthy(matches(name, pattern))) continue;
        if (is_parent(order)) {
            selection.add(order);
        } else if (!parentsOnly && !last_status(trade).equal(nb::str("PreSubmitted"))) {
            selection.add(order);  // a child waiting on its parent goes with the parent
        }
    }
}

// What became of this client's order `id` when it is no longer open: "Order 9 of AAPL has already
// filled (2 of 2 at 169.99)"; nothing when the client knows no such ended order.
std::optional<std::string> ended(nb::handle state, nb::handle ib, nb::handle id) {
    const nb::object trade = own_trade(state, ib, id);
    if (trade.is_none() || !is_done(trade)) return std::nullopt;
    const nb::str name(state.attr("nameForContract")(trade.attr("contract")));
    const std::string fills = product::filled_words(trade).value_or("none filled");
    const bool all = trade.attr("orderStatus").attr("status").equal(nb::str("Filled"));
    return vk::format("Order {} of {} has already {} ({})", id, name, all ? "filled" : "been cancelled",
                      fills);
}

// Selects by the words; answers what became of the orders named by an id that are no longer
// open (each said at once), for the answer when nothing else was selected.
std::vector<std::string> select_by_words(nb::object self, Selection& selection) {
    nb::object state = self.attr("state");
    nb::object ib = self.attr("ib");
    nb::object words = self.attr("orderids");
    const nb::str safe(kSafe);
    const bool parentsOnly = vk::contains(words, safe);
    bool anyOther = false;
    std::vector<std::string> endedOnes;
    for (nb::handle word : words) {
        if (word.equal(safe) && nb::isinstance<nb::str>(word)) continue;
        anyOther = true;
        if (nb::isinstance<nb::int_>(word) && !nb::isinstance<nb::bool_>(word)) {
            const std::size_t before = nb::len(selection.orders());
            select_by_id(state, ib, word, parentsOnly, selection);
            if (nb::len(selection.orders()) > before) continue;
            if (std::optional<std::string> why = ended(state, ib, word)) {
                vk::log::warning("{}: nothing to cancel", vk::pystr(*why));
                endedOnes.push_back(std::move(*why));
            }
        } else {
            select_by_pattern(state, ib, nb::str(word), parentsOnly, selection);
        }
    }
    if (parentsOnly && !anyOther) select_by_pattern(state, ib, nb::str("*"), true, selection);
    return endedOnes;
}

// ---- sending ---------------------------------------------------------------------------

// Sends a cancel for each order, in turns of at most BULK_TURN seconds of the loop: each cancel
// costs the client library a write of the whole trade into its log, and five hundred in one step
// held the loop past a tenth of a second. An order that ended while the loop had its turn is said
// as ended, its cancel not sent; a line stopped midway says how many went. The count sent.
vk::Coro send_cancels(nb::object self, nb::list orders) {
    nb::object ib = self.attr("ib");
    const std::size_t count = nb::len(orders);
    product::Pace turns = cmd::bulk_turns();
    bool turned = false;  // what became of each order is read once the loop has had a turn
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (turns.due()) {
            try {
                co_await vk::sleep(0);
            } catch (nb::python_error& e) {
                if (vk::is_cancellation(e))
                    vk::log::warning("Cancel stopped: {} of {} cancels sent, the rest not", sent, count);
                throw;
            }
            turns.resume();
            turned = true;
        }
        nb::object order = orders[i];
        if (turned) {
            const nb::object trade = ib.attr("tradeOf")(order.attr("clientId"), order.attr("orderId"));
            if (!trade.is_none() && trade.attr("order").is(order) && vk::truthy(trade.attr("isDone")())) {
                const std::optional<std::string> why = ended(self.attr("state"), ib, order.attr("orderId"));
                vk::log::warning(
                    "{}: nothing to cancel",
                    vk::pystr(why.value_or(vk::format("Order {} has ended", order.attr("orderId")))));
                continue;
            }
        }
        // Named by its id and terms: the whole order's text cost more than its cancel (500 of a
        // thousand working orders took 53 ms to write out).
        vk::log::info("[{} of {}] Matched order to cancel: order {} ({} {:g} {})", i + 1, count,
                      order.attr("orderId"), order.attr("action"),
                      vk::builtin("float")(order.attr("totalQuantity")), order.attr("orderType"));
        ib.attr("cancelOrder")(order);
        ++sent;
    }
    co_return nb::int_(sent);
}

// ---- the command -----------------------------------------------------------------------

vk::Coro run(nb::object self) {
    nb::object words = self.attr("orderids");
    Selection selection;
    std::vector<std::string> endedOnes;
    if (!vk::truthy(words)) {
        nb::object state = self.attr("state");
        nb::object answers = co_await state.attr("qask")(checkbox(state, self.attr("ib")));
        if (!vk::truthy(answers)) {
            vk::log::info("Cancel canceled by user cancelling");
            co_return product::error_answer("Cancel canceled by user");
        }
        for (nb::handle order : answers[kQuestion]) selection.add(order);
    } else {
        endedOnes = select_by_words(self, selection);
    }

    const nb::list& orders = selection.orders();
    const std::size_t count = nb::len(orders);
    if (count == 0 && !endedOnes.empty() && endedOnes.size() == nb::len(words)) {
        // every word named an order that has ended: said as such, never as one not found
        std::string why;
        for (const std::string& each : endedOnes) why += (why.empty() ? "" : "; ") + each;
        co_return product::error_answer("{}: nothing to cancel", vk::pystr(why));
    }
    if (count == 0) {
        // The set's members between braces: no words (nothing ticked) read "{}", not "set()".
        const nb::object asked = vk::truthy(words) ? nb::object(nb::str(words)) : nb::object(nb::str("{}"));
        vk::log::error("Order {} not found!", asked);
        co_return product::error_answer("Order {} not found", asked);
    }
    const nb::object sent = co_await send_cancels(self, orders);
    co_return product::answer({{"action", "cancel"}, {"orders", sent}});
}

}  // namespace

VK_MODULE(cancel, m) {
    // Seconds of the loop one turn of a line's cancels may take before the loop gets its turn.
    m.attr("BULK_TURN") = nb::float_(0.01);
    cmd::Command(m, "IOpOrderCancel", {"cancel"})
        .doc(kHelp)
        .gateway()
        .arg("*orderids",
             {.convert = nb::cpp_function(&order_words, nb::arg("words")),
              .errmsg = "Order IDs can be order id integers or glob strings for symbols to cancel."})
        .run(&run);
}
