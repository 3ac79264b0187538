// One subscriber connection: its record joins `clients`, its control messages change its keys
// and the pending tables, each message is echoed, and when the connection ends the record leaves
// `clients`. Its keys stay counted and subscribed upstream, held in the tables from then on by one
// record that stands for every subscriber that has gone (`_departed`, a Client without a
// connection): the ended session's own record and connection are let go, so that subscribers who
// come and go leave one entry per key behind, not one per subscriber.
// A subscriber's keys, and the proxy's, are bounded by MAX_KEYS_PER_CLIENT and MAX_KEYS, and a
// key's length by MAX_KEY_LENGTH. When a subscribe would pass MAX_KEYS, keys that only departed
// subscribers hold are let go first (those handed over first go first, unsubscribed upstream in
// the request's batch), so that subscribers who come and go cannot lock the proxy for good.
#include "lintovar.hpp"

#include <string>
#include <utility>
#include <vector>

namespace lintovar {
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr Py_ssize_t kEchoLength = 200;

// Joins (true) and leaves (false) put off while the fan-out walks `clients`, by record, in the
// order they came; kept on the proxy object beside its declared fields.
nb::dict deferred_membership(nb::handle self) {
    return nb::borrow<nb::dict>(
        hidden_attr(self, "_deferredMembership", [] { return nb::object(nb::dict()); }));
}

// The one record that holds, in the subscription tables, the keys of every subscriber that has
// gone, and those keys in the order they were handed to it (a dict used as an ordered set); both
// kept on the proxy object beside its declared fields.
nb::object departed(nb::handle self) {
    return hidden_attr(self, "_departed", [] { return nb::object(module().attr("Client")(nb::none())); });
}

nb::dict departed_keys(nb::handle self) {
    return nb::borrow<nb::dict>(hidden_attr(self, "_departedKeys", [] { return nb::object(nb::dict()); }));
}

// Whether hash(key) succeeds (its error dropped: the value cannot be a key).
bool hashable(nb::handle key) {
    try {
        nb::hash(key);
        return true;
    } catch (const nb::python_error&) {
        return false;
    }
}

void add_client(nb::handle self, nb::handle client) {
    if (!vk::truthy(self.attr("sending"_id))) {
        self.attr("clients"_id).attr("add")(client);
        return;
    }
    deferred_membership(self)[client] = nb::bool_(true);
}

void remove_client(nb::handle self, nb::handle client) {
    if (!vk::truthy(self.attr("sending"_id))) {
        self.attr("clients"_id).attr("discard")(client);
        return;
    }
    nb::dict pending = deferred_membership(self);
    const std::optional<nb::object> queued = vk::dict_find(pending, client);
    if (queued && queued->is(nb::bool_(true))) {
        // It never joined: its join is withdrawn instead of being applied after the walk.
        nb::del(pending[client]);
    } else {
        pending[client] = nb::bool_(false);
    }
}

// The record's set for `key` in `table`, when the table has one, without creating it.
nb::object lookup(nb::handle table, nb::handle key) {
    return table.attr("get")(key);
}

void withdraw(nb::handle table, nb::handle key, nb::handle client) {
    nb::object members = lookup(table, key);
    if (!members.is_none() && vk::truthy(members) && vk::contains(members, client)) {
        members.attr("remove")(client);
    }
}

void queue_subscribe(nb::handle self, nb::handle client, nb::handle key) {
    client.attr("keys"_id).attr("add")(key);
    withdraw(self.attr("pendingUnsub"_id), key, client);
    self.attr("pendingSub"_id)[key].attr("add")(client);
}

void queue_unsubscribe(nb::handle self, nb::handle client, nb::handle key) {
    client.attr("keys"_id).attr("remove")(key);
    withdraw(self.attr("pendingSub"_id), key, client);
    self.attr("pendingUnsub"_id)[key].attr("add")(client);
}

// How many keys the proxy's tables hold: those subscribed, and those only asked for so far.
Py_ssize_t keys_held(nb::handle self) {
    nb::object subscribed = self.attr("subscribed"_id);
    Py_ssize_t held = nb::len(subscribed);
    for (nb::handle item : nb::borrow<nb::dict>(self.attr("pendingSub"_id)).items()) {
        const nb::tuple entry = nb::borrow<nb::tuple>(item);
        if (vk::truthy(entry[1]) && !vk::contains(subscribed, entry[0])) ++held;
    }
    return held;
}

// Up to `wanted` keys held in `subscribed` by departed subscribers alone, none of them in `keep`,
// those handed over first first. None when there are not so many.
std::vector<nb::object> releasable(nb::handle self, nb::handle keep, Py_ssize_t wanted) {
    std::vector<nb::object> found;
    const nb::object marker = departed(self);
    nb::object subscribed = self.attr("subscribed"_id);
    for (nb::handle key : nb::list(departed_keys(self).keys())) {
        if (static_cast<Py_ssize_t>(found.size()) >= wanted) break;
        if (vk::contains(keep, key)) continue;
        const nb::object members = lookup(subscribed, key);
        if (members.is_none() || nb::len(members) != 1 || !vk::contains(members, marker)) continue;
        found.push_back(nb::borrow(key));
    }
    if (static_cast<Py_ssize_t>(found.size()) < wanted) found.clear();
    return found;
}

// Lets the departed go of the keys in `found`: they are queued as unsubscribes, so that the
// request's batch drops the keys and reports them upstream as removed.
void release(nb::handle self, const std::vector<nb::object>& found) {
    const nb::object marker = departed(self);
    nb::dict order = departed_keys(self);
    for (const nb::object& key : found) {
        queue_unsubscribe(self, marker, key);
        nb::del(order[key]);
    }
}

// Where `table` holds `client` for `key`, `marker` stands instead.
void stand_in(nb::handle table, nb::handle key, nb::handle client, nb::handle marker) {
    nb::object members = lookup(table, key);
    if (members.is_none() || !vk::contains(members, client)) return;
    members.attr("discard")(client);
    members.attr("add")(marker);
}

// An ended session's keys pass to the departed: wherever the tables hold its record for one of
// them (subscribed, or asked for and not yet applied) the departed stands instead. A request to
// leave a key that is not yet applied keeps the record until the next batch applies it.
void hand_over(nb::handle self, nb::handle client) {
    const nb::object marker = departed(self);
    nb::object marker_keys = marker.attr("keys"_id);
    nb::dict order = departed_keys(self);
    nb::object subscribed = self.attr("subscribed"_id);
    nb::object pending = self.attr("pendingSub"_id);
    const nb::object keys = client.attr("keys"_id);
    for (nb::handle key : nb::tuple(keys)) {
        stand_in(subscribed, key, client, marker);
        stand_in(pending, key, client, marker);
        marker_keys.attr("add")(key);
        if (!vk::contains(order, key)) order[key] = nb::none();
    }
}

// The refusal of a subscribe, said to its subscriber; nothing of the request is added.
bool refuse(nb::handle ws, const std::string& why) {
    reply_error(ws, vk::pystr("Subscribe refused: " + why));
    return false;
}

// Whether subscribing to the keys of `data` keeps each key within MAX_KEY_LENGTH, the subscriber
// within MAX_KEYS_PER_CLIENT and the proxy within MAX_KEYS (keys only ended sessions hold are
// let go to make room). When it does not, the subscriber is told and nothing of the request is
// added. Keys are counted up to the first that cannot be one (its request then ends the
// session, as it would have).
bool keys_fit(nb::handle self, nb::handle client, nb::handle ws, nb::handle data) {
    nb::object keys = client.attr("keys"_id);
    nb::object subscribed = self.attr("subscribed"_id);
    nb::object pending = self.attr("pendingSub"_id);
    const Py_ssize_t longest = bound_setting("MAX_KEY_LENGTH");
    nb::set asked;
    nb::set new_to_client;
    nb::set new_to_proxy;
    for (nb::handle key : nb::list(data)) {
        if (!hashable(key)) break;
        const Py_ssize_t length = nb::isinstance<nb::str>(key) ? static_cast<Py_ssize_t>(nb::len(key)) : 0;
        if (length > longest) {
            return refuse(ws,
                          vk::format("a key of {} characters is over MAX_KEY_LENGTH ({})", length, longest));
        }
        asked.add(key);
        if (!vk::contains(keys, key)) new_to_client.add(key);
        if (!vk::contains(subscribed, key)) {
            nb::object asked = lookup(pending, key);
            if (asked.is_none() || !vk::truthy(asked)) new_to_proxy.add(key);
        }
    }
    const Py_ssize_t per_client = bound_setting("MAX_KEYS_PER_CLIENT");
    const Py_ssize_t client_keys = nb::len(keys) + nb::len(new_to_client);
    if (client_keys > per_client) {
        return refuse(ws, vk::format("{} keys is over MAX_KEYS_PER_CLIENT ({})", client_keys, per_client));
    }
    const Py_ssize_t total = bound_setting("MAX_KEYS");
    const Py_ssize_t proxy_keys = nb::len(new_to_proxy) == 0 ? 0 : keys_held(self) + nb::len(new_to_proxy);
    if (proxy_keys <= total) return true;
    const std::vector<nb::object> found = releasable(self, asked, proxy_keys - total);
    if (found.empty()) {
        return refuse(ws, vk::format("the proxy would hold {} keys, over MAX_KEYS ({})", proxy_keys, total));
    }
    release(self, found);
    return true;
}

// Applies one control message to the record and the pending tables, without suspending.
void apply_request(nb::handle self, nb::handle client, nb::handle ws, nb::handle request) {
    if (!nb::isinstance<nb::dict>(request)) {
        vk::raise(PyExc_TypeError, "A subscriber message must be a JSON object, not {}",
                  request.type().attr("__name__"));
    }
    nb::handle sub_format_passes = module().attr("subFormatPasses");
    for (nb::handle item : nb::borrow<nb::dict>(request).items()) {
        const nb::tuple entry = nb::borrow<nb::tuple>(item);
        nb::handle cmd = entry[0];
        nb::handle data = entry[1];
        if (cmd.equal(nb::str("subscribe:all"))) {
            client.attr("all"_id) = nb::bool_(true);
        } else if (cmd.equal(nb::str("unsubscribe:all"))) {
            client.attr("all"_id) = nb::bool_(false);
        } else if (cmd.equal(nb::str("subscribe"))) {
            if (!vk::truthy(sub_format_passes(data, ws)) || !keys_fit(self, client, ws, data)) continue;
            for (nb::handle key : nb::list(data)) queue_subscribe(self, client, key);
        } else if (cmd.equal(nb::str("unsubscribe"))) {
            if (!vk::truthy(sub_format_passes(data, ws))) continue;
            for (nb::handle key : nb::list(data)) queue_unsubscribe(self, client, key);
        }
    }
}

bool pending_requests(nb::handle self) {
    return vk::truthy(self.attr("pendingSub"_id)) || vk::truthy(self.attr("pendingUnsub"_id));
}

}  // namespace

void apply_deferred_membership(nb::handle self) {
    nb::dict pending = deferred_membership(self);
    if (pending.empty()) return;
    const nb::list changes = pending.items();
    pending.clear();
    nb::object clients = self.attr("clients"_id);
    for (nb::handle item : changes) {
        const nb::tuple change = nb::borrow<nb::tuple>(item);
        clients.attr(change[1].is(nb::bool_(true)) ? "add" : "discard")(change[0]);
    }
}

vk::Coro subscribe(nb::object self, nb::object ws, nb::object) {
    nb::object client = module().attr("Client")(ws);
    std::exception_ptr failure;
    try {
        add_client(self, client);
        nb::object messages = ws.attr("__aiter__")();
        for (;;) {
            const std::optional<nb::object> next = co_await vk::anext(messages);
            if (!next) break;
            const nb::object message = *next;

            nb::object request;
            try {
                request = orjson_loads()(message);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            if (!request.is_valid()) {  // no JSON: answered empty, the session goes on
                co_await ws.attr("send"_id)(nb::str(""));
                continue;
            }
            apply_request(self, client, ws, request);
            if (pending_requests(self)) co_await self.attr("updateSubscriptions")();
            nb::object echo = message[nb::slice(Py_ssize_t{0}, kEchoLength)];
            co_await ws.attr("send"_id)(echo);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // A closed connection is the ordinary end: quiet; any other error goes on after the clean-up.
    remove_client(self, client);
    forget_subscriber(self, ws);
    client.attr("ws"_id) = nb::none();
    hand_over(self, client);
    if (failure && !vk::python_error_from(failure).matches(connection_closed()))
        std::rethrow_exception(failure);
    co_return nb::none();
}

}  // namespace lintovar
