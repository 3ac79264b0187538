// The upstream side: the Server record that owns the one upstream connection, the connect loop,
// and the shared subscription tables, whose net key changes are reported to Server's hook.
#include "lintovar.hpp"

namespace lintovar {
using namespace nb::literals;
using namespace vk::literals;

namespace {

// Stores the connection only once the opening has succeeded; a failed attempt raises to the caller
// and leaves `upstream` as it was. DEFAULT_WS_PARAMS is looked up on the module at each attempt.
vk::Coro server_connect(nb::object self) {
    nb::object uri = self.attr("uri"_id);
    vk::log::info("Connecting to upstream: {}", uri);
    nb::dict params = nb::borrow<nb::dict>(module().attr("DEFAULT_WS_PARAMS"));
    nb::object connection = co_await vk::import("websockets").attr("connect")(uri, **params);
    self.attr("upstream"_id) = connection;
    co_return nb::none();
}

vk::Coro server_update_subscribe(nb::object, nb::object, nb::object, nb::object) {
    co_return nb::none();
}

// Hands back the awaitable without waiting on it, so the caller awaits it. `connect` must have
// succeeded first, since it is what sets `upstream`.
nb::object server_recv(nb::handle self) {
    return self.attr("upstream"_id).attr("recv"_id)();
}

nb::object server_close(nb::handle self) {
    return self.attr("upstream"_id).attr("close"_id)();
}

}  // namespace

// Retries without limit until the server's `connect` succeeds, then runs the optional `onConnect`
// hook before the keys are sent, so the hook can prepare the connection. An error from the hook or
// the resubscribe is not retried and reaches the caller.
vk::Coro connect_upstream(nb::object self) {
    for (;;) {
        vk::log::info("Connecting to upstream...");
        bool failed = false;
        try {
            co_await self.attr("server"_id).attr("connect")();
        } catch (nb::python_error& e) {
            // Cancellation must leave the loop, or the task could not be stopped while the
            // upstream is down.
            if (vk::is_cancellation(e) || !e.matches(PyExc_Exception)) throw;
            vk::log::exception(e, "Failed to connect?");
            failed = true;
        }
        if (!failed) break;
        // The pause sits outside the handler because C++ does not allow co_await inside a catch
        // block; `failed` carries the outcome here.
        co_await vk::sleep(*vk::seconds_setting("RETRY_PAUSE"));
    }
    nb::object on_connect = self.attr("onConnect");
    if (vk::truthy(on_connect)) co_await on_connect();
    co_await self.attr("upstreamResubscribe")();
    co_return nb::none();
}

// Compares keys only, not their subscribers. With `prev` holding a and b and the table now b and
// c, the hook gets c as added and a as removed. Without `prev`, or with an empty one, every
// current key counts as added.
vk::Coro upstream_resubscribe(nb::object self, nb::object prev) {
    if (!vk::truthy(self.attr("updateSubscribe"))) co_return nb::none();
    nb::object current = self.attr("subscribed"_id).attr("keys")();
    nb::object added;
    nb::object removed;
    if (!prev.is_none() && vk::truthy(prev)) {
        nb::object before = prev.attr("keys")();
        nb::set gained;
        for (nb::handle key : current) {
            if (!vk::contains(before, key)) gained.add(key);
        }
        nb::set lost;
        for (nb::handle key : before) {
            if (!vk::contains(current, key)) lost.add(key);
        }
        added = gained;
        removed = lost;
    } else {
        added = current;
        removed = nb::set();
    }
    co_await self.attr("server"_id).attr("updateSubscribe")(current, added, removed);
    co_return nb::none();
}

// Nothing suspends before both pending tables are cleared, so no session can queue a request that
// the clearing would lose.
vk::Coro update_subscriptions(nb::object self) {
    nb::object subscribed = self.attr("subscribed"_id);
    // A shallow copy is enough: the member sets are shared with the live table, but only the keys
    // are compared later.
    nb::object before = subscribed.attr("copy")();
    nb::object pending_sub = self.attr("pendingSub"_id);
    nb::object pending_unsub = self.attr("pendingUnsub"_id);

    bool changed = false;
    nb::object entries = nb::list(pending_sub.attr("items")());
    // Joins go before leaves: if A leaves a key as B joins it, the members go from A to A and B to
    // B, and the key never drops out.
    for (nb::handle entry : entries) {
        nb::handle key = entry[0];
        if (!vk::contains(subscribed, key)) changed = true;
        subscribed[key].attr("update")(entry[1]);
    }
    pending_sub.attr("clear")();

    entries = nb::list(pending_unsub.attr("items")());
    for (nb::handle entry : entries) {
        nb::handle key = entry[0];
        nb::object members = subscribed[key];
        members.attr("difference_update")(entry[1]);
        if (nb::len(members) == 0) {
            nb::del(subscribed[key]);
            changed = true;
        }
    }
    pending_unsub.attr("clear")();

    // `changed` may be set with no net difference: a key subscribed and unsubscribed in one batch
    // is created above, then deleted, and the hook gets empty added and removed sets.
    if (changed) co_await self.attr("upstreamResubscribe")(before);
    co_return nb::none();
}

// The proxy reaches `connect` and `updateSubscribe` by attribute lookup, so a derived class's
// overrides take effect.
void define_server(nb::module_& m) {
    vk::Record(m, "Server")
        .doc(
            "The upstream source: its websocket address and, once connected, the connection "
            "(`upstream`). Derive from it to authenticate or to send subscriptions upstream.")
        .field("uri", {.annotation = nb::str("str")})
        .coroutine("connect", &server_connect, "Open the upstream connection.")
        .coroutine("updateSubscribe", &server_update_subscribe, "currentKeys"_a.none(), "newKeys"_a.none(),
                   "removedKeys"_a.none(),
                   "Tell the upstream which keys to add and drop (nothing by default).")
        .method("recv", &server_recv, "The awaitable of the next upstream message.")
        .method("close", &server_close, "The awaitable of closing the upstream connection.")
        .build();
}

}  // namespace lintovar
