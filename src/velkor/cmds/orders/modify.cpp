// The `modify` command: a new limit price, stop price or quantity for one working order, at
// once by order id, or through a picker over this client's own open orders.
//
// The host's safeModify makes the changed order (the very order back: no change made) and the
// broker client sends it. The answer then waits, at most MODIFY_ANSWER_WAIT seconds, for the
// broker to acknowledge the new values: a change it refuses is answered with its reason, and one
// it has not acknowledged in time (or a session lost meanwhile) as an error that names the
// order, never as made. A cancellation
// is logged and passed on, never turned into an answer; once the change has gone to the broker
// the answer says so, even if reporting it fails.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>
#include <vk/settings.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Modify an existing order's price, quantity, or stop level.

    Usage:
        modify [order_id] [@ price] [- stop] [quantity]

    Arguments:
        * order_id: Order ID to modify (required for non-interactive mode)
        * @ price: New limit price, prefixed with @ (optional)
        * - stop: New stop price, prefixed with - (optional)
        * quantity: New quantity (optional)

    Examples:
        # Interactive modify
        modify

        # Modify price
        modify 123 @ 155.00

        # Modify price and quantity
        modify 123 @ 155.00 200

        # Modify stop price
        modify 123 - 150.00

        # Modify stop and quantity
        modify 123 - 150.00 200

        # Modify price and stop
        modify 123 @ 155.00 - 150.00

        # Modify all three
        modify 123 @ 155.00 - 150.00 200

        # Modify quantity only (no @ or - prefix = quantity)
        modify 123 200
    )";

constexpr const char* kCurrentOrder = "Current Order";
constexpr const char* kNewLimit = "New Limit Price";
constexpr const char* kNewStop = "New Stop Price";
constexpr const char* kNewQuantity = "New Quantity";

// ---- words -----------------------------------------------------------------------------

// An order id: an optional sign and ASCII digits, as every typed whole number (a zero takes no
// sign: "-0" would be read as no id at all, and the picker asked).
nb::object order_id_of(nb::handle word) {
    try {
        return cmd::typed_whole(word);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    vk::raise(PyExc_ValueError, "Not an order id: {}", nb::repr(word));
}

// A value word: decimal or exponent notation ("155", "155.00", "1.5e2"), or the words for
// infinity and not-a-number; "1_99" and digits of other scripts fail rather than read as others.
nb::object real_of(nb::handle word) {
    return cmd::typed_real(word, vk::kReal);
}

// One value form as typed after the id: its prefix ("@", "-", or none for a quantity), the word
// and the field it sets; a prefix without a word after it has no word.
struct Typed {
    const char* prefix;
    nb::object word;  // None for a final prefix without its value
    const char* field;
};

// The value forms after the id, in the order typed.
std::vector<Typed> typed_forms(const nb::list& words) {
    std::vector<Typed> forms;
    const std::size_t count = nb::len(words);
    const nb::str at("@"), dash("-");
    for (std::size_t i = 1; i < count; ++i) {
        nb::handle word = words[i];
        if (word.equal(at) || word.equal(dash)) {
            const bool price = word.equal(at);
            forms.push_back(Typed{price ? "@" : "-", i + 1 == count ? nb::none() : nb::object(words[++i]),
                                  price ? "price" : "stop"});
        } else {
            forms.push_back(Typed{"", nb::borrow(word), "quantity"});
        }
    }
    return forms;
}

// "ID [@ PRICE] [- STOP] [QUANTITY]", the value forms in any order, the last of each winning.
void parse_tokens(nb::handle self) {
    const nb::list words(self.attr("tokens"));
    if (nb::len(words) == 0) return;
    self.attr("order_id") = order_id_of(words[0]);
    for (const Typed& form : typed_forms(words))
        if (!form.word.is_none()) self.attr(form.field) = real_of(form.word);
}

// ---- shared ----------------------------------------------------------------------------

nb::object symbol_of(nb::handle contract) {
    nb::object local = contract.attr("localSymbol");
    return vk::truthy(local) ? local : contract.attr("symbol");
}

// The picked value names the failure; one that is no trade is named by its repr.
nb::object failure_name(nb::handle current) {
    try {
        return symbol_of(current.attr("contract"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::repr(current);
    }
}

nb::object last_status(nb::handle trade) {
    nb::object log = trade.attr("log");
    return nb::len(log) > 0 ? nb::object(log[nb::len(log) - 1].attr("status")) : nb::object(nb::str(""));
}

// After sending, only the report can fail: it is logged, and the change still counts as sent.
void report_sent(nb::handle trade, nb::handle contract) {
    try {
        vk::log::info("Updated: {}", product::pformat(trade));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::exception(e, "[{}] Order update sent; reporting it failed", symbol_of(contract));
    }
}

// ---- direct change ---------------------------------------------------------------------

double positive_or_zero(nb::handle value) {
    const double d = nb::cast<double>(vk::builtin("float")(value));
    return d > 0 ? d : 0;
}

nb::dict change_request(nb::handle self) {
    nb::dict update;
    const std::pair<const char*, const char*> fields[] = {
        {"price", "lmtPrice"}, {"stop", "stop"}, {"quantity", "totalQuantity"}};
    for (const auto& [field, key] : fields) {
        // Decimal of the double itself: every digit of its exact value.
        if (const double value = positive_or_zero(self.attr(field)); value > 0)
            update[key] = vk::cached<"decimal.Decimal">()(nb::float_(value));
    }
    return update;
}

nb::object price_or_none(nb::handle price) {
    return vk::truthy(price) ? vk::builtin("float")(price) : nb::none();
}

nb::dict order_state(nb::handle state, nb::handle trade) {
    nb::object order = trade.attr("order");
    return product::answer({{"order_id", order.attr("orderId")},
                            {"symbol", state.attr("nameForContract")(trade.attr("contract"))},
                            {"action", order.attr("action")},
                            {"quantity", vk::builtin("float")(order.attr("totalQuantity"))},
                            {"price", price_or_none(order.attr("lmtPrice"))},
                            {"stop", price_or_none(order.attr("auxPrice"))},
                            {"order_type", order.attr("orderType")},
                            {"status", trade.attr("orderStatus").attr("status")}});
}

// None once the broker acknowledged the change just sent; else the error answer (logged) that
// names the order: refused with the broker's reason, or not acknowledged in time.
vk::Coro broker_refusal(nb::object ib, nb::object trade, nb::object changed, nb::object orderId) {
    const double wait = *vk::seconds_setting("MODIFY_ANSWER_WAIT");
    const nb::object answer = co_await product::change_answer(ib, trade, changed, wait);
    if (nb::isinstance<nb::bool_>(answer) && vk::truthy(answer)) co_return nb::none();
    const nb::object symbol = symbol_of(trade.attr("contract"));
    nb::dict refused;
    if (const std::optional<std::string> refusal = product::refusal_of(answer)) {
        vk::log::error("[{}] The broker refused the change of order {}: {}", symbol, orderId,
                       vk::pystr(*refusal));
        refused = product::error_answer("The broker refused the change of order {}: {}", orderId,
                                        vk::pystr(*refusal));
    } else if (const std::optional<std::string> held = product::held_back(answer)) {
        vk::log::error("[{}] The change of order {} is not at the broker yet: {}", symbol, orderId,
                       vk::pystr(*held));
        refused = product::error_answer(
            "The change of order {} is not at the broker yet: {}; it goes out when the library lets it",
            orderId, vk::pystr(*held));
    } else if (!vk::truthy(ib.attr("isConnected")())) {
        vk::log::error("[{}] The broker session was lost before the change of order {} was acknowledged",
                       symbol, orderId);
        refused = product::error_answer(
            "The broker session was lost before the change of order {} was acknowledged; it may or may not "
            "have been made",
            orderId);
    } else {
        vk::log::error("[{}] No acknowledgement of the change of order {} within {} s", symbol, orderId,
                       nb::float_(wait));
        refused = product::error_answer(
            "No acknowledgement of the change of order {} from the broker within {} s (setting "
            "MODIFY_ANSWER_WAIT); it may or may not have been made",
            orderId, nb::float_(wait));
    }
    refused["order_id"] = orderId;
    co_return refused;
}

// For a negative price typed for an order working at a credit (a combination's negative limit or
// stop): the form that asks for that credit, which the host sends with the order's sign.
std::optional<nb::object> credit_form(nb::handle trade, std::string_view field, const char* prefix,
                                      double value) {
    if (field == "quantity" || !(value < 0) || !std::isfinite(value)) return std::nullopt;
    const char* name = field == "price" ? "lmtPrice" : "auxPrice";
    const double working = vk::float_or_nan(trade.attr("order").attr(name));
    if (!(working < 0)) return std::nullopt;
    return nb::str("order {} works at a credit ({} {}): type {} {} to send {}")
        .format(trade.attr("order").attr("orderId"), nb::str(field == "price" ? "limit" : "stop"),
                product::quantity_text(working), nb::str(prefix), product::quantity_text(-value),
                product::quantity_text(value));
}

// What each typed value was taken as when none asks for a change: a line of the command's own,
// so that the order's state answered is never read as a change made.
void say_unchanged(nb::handle self, nb::handle trade) {
    const nb::list words(self.attr("tokens"));
    nb::list said;
    for (const Typed& form : typed_forms(words)) {
        const std::string_view field = form.field;
        const char* what = field == "price"  ? "a limit price"
                           : field == "stop" ? "a stop price"
                                             : "a quantity";
        if (form.word.is_none()) {
            said.append(nb::str("{} without a value").format(nb::str(form.prefix)));
            continue;
        }
        const double value = nb::cast<double>(real_of(form.word));
        const nb::str typed = form.prefix[0] == '\0'
                                  ? nb::str(form.word)
                                  : nb::str("{} {}").format(nb::str(form.prefix), form.word);
        said.append(nb::str("{} is {} {}")
                        .format(typed, vk::pystr(what),
                                nb::str(std::isnan(value) ? "that is not a number" : "not above 0")));
        // `buy`'s form of a credit: the form that asks for it here is shown
        if (const std::optional<nb::object> form_to_type = credit_form(trade, field, form.prefix, value))
            said.append(*form_to_type);
    }
    if (nb::len(said) == 0) return;  // the id alone asks for the order as it stands
    vk::log::warning("[{}] Order {} is left as it is: {}; only a value above 0 asks for a change",
                     symbol_of(trade.attr("contract")), self.attr("order_id"),
                     nb::str("; ").attr("join")(said));
}

nb::dict sent_answer(nb::handle target, nb::handle changed) {
    return product::answer(
        {{"order_id", target}, {"new_order_id", changed.attr("orderId")}, {"status", "modified"}});
}

// The working trade of order `target`: this client's, looked up where the broker client keeps it;
// where this client has no order of that id, another client's (the gate says it is not this
// client's to change), found in the working list. Not valid when none works.
nb::object working_trade(nb::handle state, nb::handle ib, nb::handle target) {
    const nb::object own = ib.attr("tradeOf")(state.attr("clientId"), target);
    if (!own.is_none()) return vk::truthy(own.attr("isDone")()) ? nb::object() : own;
    for (nb::handle open : ib.attr("openTrades")())
        if (open.attr("order").attr("orderId").equal(target)) return nb::borrow(open);
    return nb::object();
}

vk::Coro run_direct(nb::object self) {
    nb::object state = self.attr("state");
    nb::object ib = self.attr("ib");
    nb::object target = self.attr("order_id");
    nb::object trade;
    try {
        trade = working_trade(state, ib, target);
        if (!trade.is_valid()) {
            vk::log::error("Order [{}] not found!", target);
            co_return product::error_answer("Order {} not found", target);
        }
        nb::object contract = trade.attr("contract");
        nb::dict update = change_request(self);
        if (nb::len(update) == 0) {
            say_unchanged(self, trade);
            co_return order_state(state, trade);
        }

        nb::object order = trade.attr("order");
        nb::object changed = co_await state.attr("safeModify")(contract, order, **update);
        if (changed.is(order)) {
            vk::log::error("Failed to modify order [{}]", target);
            co_return product::answer(
                {{"success", false}, product::error_entry("Failed to modify order {}", target)});
        }
        vk::log::info("Submitting order update: {} :: {}", contract, changed);
        nb::object sent = ib.attr("placeOrder")(contract, changed);
        if (nb::object refused = co_await broker_refusal(ib, sent, changed, target); !refused.is_none())
            co_return refused;
        report_sent(sent, contract);
        co_return sent_answer(target, changed);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_GeneratorExit)) throw;
        if (trade.is_valid())
            vk::log::exception(e, "[{}] Failed to update?", symbol_of(trade.attr("contract")));
        if (vk::is_cancellation(e)) throw;
    }
    co_return product::error_answer("Direct modification failed");
}

// ---- picker ----------------------------------------------------------------------------

// This client's open orders that the broker has not refused, in the helpers' order.
nb::list own_open_trades(nb::handle state, nb::handle ib) {
    nb::list kept;
    for (nb::handle trade : ib.attr("openTrades")()) {
        if (!trade.attr("orderStatus").attr("clientId").equal(state.attr("clientId"))) continue;
        if (last_status(trade).equal(nb::str("Inactive"))) continue;
        kept.append(trade);
    }
    return nb::borrow<nb::list>(
        vk::builtin("sorted")(kept, "key"_a = vk::import("velkor.helpers").attr("tradeOrderCmp")));
}

nb::object pick_label(nb::handle state, nb::handle trade) {
    nb::object order = trade.attr("order");
    return nb::str("{:<4} {:<6} -> {} {} {} lmt:${:<7} aux:${:<7} status:{} events:{}")
        .format(nb::str(order.attr("action")), nb::str(order.attr("totalQuantity")),
                nb::str(state.attr("nameForContract")(trade.attr("contract"))), order.attr("orderType"),
                order.attr("tif"), vk::attr_path<"halvix.numeric.fmtPrice">()(order.attr("lmtPrice")),
                vk::attr_path<"halvix.numeric.fmtPrice">()(order.attr("auxPrice")), last_status(trade),
                nb::len(nb::object(trade.attr("log"))));
}

nb::list questions(nb::handle state, nb::handle trades) {
    nb::handle helpers = vk::import("velkor.helpers");
    nb::handle Choice = vk::import("questionary").attr("Choice");
    nb::list choices;
    for (nb::handle trade : trades) choices.append(Choice(pick_label(state, trade), trade));
    nb::handle Q = helpers.attr("Q");
    nb::list asked;
    asked.append(Q(kCurrentOrder, "choices"_a = choices));
    for (const char* text : {kNewLimit, kNewStop, kNewQuantity}) asked.append(Q(text));
    return asked;
}

// The Decimal of each typed answer, digit for digit, once it reads as a value word does: Decimal
// alone would take "1_99" as 199.
nb::dict typed_changes(nb::handle limit, nb::handle stop, nb::handle quantity) {
    nb::dict update;
    nb::handle Decimal = vk::cached<"decimal.Decimal">();
    const std::pair<const char*, nb::handle> answers[] = {
        {"lmtPrice", limit}, {"stop", stop}, {"totalQuantity", quantity}};
    for (const auto& [key, typed] : answers) {
        if (!vk::truthy(typed)) continue;
        real_of(typed);
        update[key] = Decimal(typed);
    }
    return update;
}

vk::Coro run(nb::object self) {
    self.attr("parse_tokens")();
    if (self.attr("order_id") > nb::int_(0)) co_return co_await self.attr("_run_direct")();

    nb::object state = self.attr("state");
    nb::object ib = self.attr("ib");
    nb::list asked = questions(state, own_open_trades(state, ib));

    nb::object current = nb::none();  // the trade the failure lines name
    nb::object contract, changed, refused = nb::none();
    bool failed = false;
    try {
        nb::object answers = co_await state.attr("qask")(asked);
        if (!vk::truthy(answers)) {
            vk::log::info("User canceled modification request");
            co_return product::error_answer("Cancelled");
        }
        current = answers[kCurrentOrder];
        nb::object limit = answers[kNewLimit], stop = answers[kNewStop], quantity = answers[kNewQuantity];
        contract = current.attr("contract");
        nb::object order = current.attr("order");
        if (!nb::isinstance(order, vk::cached<"ib_async.Order">()))
            vk::raise(PyExc_TypeError, "The picked trade holds no order: {}", nb::repr(order));
        if (!vk::truthy(limit) && !vk::truthy(stop) && !vk::truthy(quantity))
            co_return product::error_answer("No update values provided");
        nb::dict update = typed_changes(limit, stop, quantity);
        changed = co_await state.attr("safeModify")(contract, order, **update);
        if (changed.is(order))
            vk::raise(PyExc_ValueError, "No change made to order {}", order.attr("orderId"));
        vk::log::info("Submitting order update: {} :: {}", contract, changed);
        current = ib.attr("placeOrder")(contract, changed);
        refused = co_await broker_refusal(ib, current, changed, order.attr("orderId"));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_GeneratorExit)) throw;
        failed = true;
        if (e.matches(PyExc_KeyboardInterrupt)) {
            if (!current.is_none()) vk::log::warning("[{}] Canceled update!", failure_name(current));
        } else {
            if (!current.is_none()) vk::log::exception(e, "[{}] Failed to update?", failure_name(current));
            if (vk::is_cancellation(e)) throw;
        }
    }
    if (failed) co_return product::error_answer("Order modification failed");
    if (!refused.is_none()) co_return refused;
    report_sent(current, contract);
    co_return product::answer({{"status", "completed"}});
}

}  // namespace

VK_MODULE(modify, m) {
    // Seconds to wait for the broker to acknowledge a change; without it the answer is an error.
    m.attr("MODIFY_ANSWER_WAIT") = nb::float_(5.0);
    nb::object floatType = nb::borrow(vk::builtin("float"));
    cmd::Command(m, "IOpOrderModify", {"modify"})
        .doc(kHelp)
        .gateway()
        .field("order_id", nb::int_(0), {.init = false, .annotation = vk::builtin("int")})
        .field("price", nb::float_(0.0), {.init = false, .annotation = floatType})
        .field("stop", nb::float_(0.0), {.init = false, .annotation = floatType})
        .field("quantity", nb::float_(0.0), {.init = false, .annotation = floatType})
        .arg("*tokens", {.fallback = nb::list()})
        .method("parse_tokens", &parse_tokens)
        .coroutine("_run_direct", &run_direct)
        .run(&run);
}
