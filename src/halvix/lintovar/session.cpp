// One subscriber connection: its record joins `clients`, its control messages change its keys
// and the pending tables, each message is echoed, and when the connection ends the record leaves
// `clients`. Its keys stay counted and subscribed upstream; the record lets go of the ended
// connection, which nothing reads again, so that a dead connection's buffers are not kept.
// A subscriber's keys, and the proxy's, are bounded by MAX_KEYS_PER_CLIENT and MAX_KEYS.
#include "lintovar.hpp"

namespace lintovar {
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr Py_ssize_t kEchoLength = 200;

// Joins (true) and leaves (false) put off while the fan-out walks `clients`, by record, in the
// order they came; kept on the proxy object beside its declared fields.
nb::object deferred_membership(nb::handle self) {
    return hidden_attr(self, "_deferredMembership", [] { return nb::object(nb::dict()); });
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
    nb::object pending = deferred_membership(self);
    PyObject* join = nullptr;
    if (PyDict_GetItemRef(pending.ptr(), client.ptr(), &join) < 0) throw nb::python_error();
    nb::object queued = nb::steal(join);
    if (queued.is_valid() && queued.is(Py_True)) {
        // It never joined: its join is withdrawn instead of being applied after the walk.
        if (PyDict_DelItem(pending.ptr(), client.ptr()) < 0) throw nb::python_error();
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
    nb::object entries = nb::steal(PyDict_Items(self.attr("pendingSub"_id).ptr()));
    if (!entries.is_valid()) throw nb::python_error();
    for (nb::handle entry : nb::borrow<nb::list>(entries)) {
        nb::handle key = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (vk::truthy(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 1))) && !vk::contains(subscribed, key))
            ++held;
    }
    return held;
}

// Whether subscribing to the keys of `data` keeps the subscriber within MAX_KEYS_PER_CLIENT and
// the proxy within MAX_KEYS. When it does not, the subscriber is told and nothing of the request
// is added. Keys are counted up to the first that cannot be one (its request then ends the
// session, as it would have).
bool keys_fit(nb::handle self, nb::handle client, nb::handle ws, nb::handle data) {
    nb::object keys = client.attr("keys"_id);
    nb::object subscribed = self.attr("subscribed"_id);
    nb::object pending = self.attr("pendingSub"_id);
    nb::set new_to_client;
    nb::set new_to_proxy;
    for (nb::handle key : nb::list(data)) {
        if (PyObject_Hash(key.ptr()) == -1) {
            PyErr_Clear();
            break;
        }
        if (!vk::contains(keys, key)) new_to_client.add(key);
        if (!vk::contains(subscribed, key)) {
            nb::object asked = lookup(pending, key);
            if (asked.is_none() || !vk::truthy(asked)) new_to_proxy.add(key);
        }
    }
    const Py_ssize_t per_client = bound_setting("MAX_KEYS_PER_CLIENT");
    const Py_ssize_t client_keys = nb::len(keys) + nb::len(new_to_client);
    if (client_keys > per_client) {
        reply_error(ws, vk::pystr(vk::format("Subscribe refused: {} keys is over MAX_KEYS_PER_CLIENT ({})",
                                             client_keys, per_client)));
        return false;
    }
    const Py_ssize_t total = bound_setting("MAX_KEYS");
    const Py_ssize_t proxy_keys = nb::len(new_to_proxy) == 0 ? 0 : keys_held(self) + nb::len(new_to_proxy);
    if (proxy_keys > total) {
        reply_error(
            ws, vk::pystr(vk::format("Subscribe refused: the proxy would hold {} keys, over MAX_KEYS ({})",
                                     proxy_keys, total)));
        return false;
    }
    return true;
}

// Applies one control message to the record and the pending tables, without suspending.
void apply_request(nb::handle self, nb::handle client, nb::handle ws, nb::handle request) {
    if (!PyDict_Check(request.ptr())) {
        vk::raise(PyExc_TypeError, "A subscriber message must be a JSON object, not {}",
                  request.type().attr("__name__"));
    }
    nb::handle sub_format_passes = module().attr("subFormatPasses");
    nb::object items = nb::steal(PyDict_Items(request.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : nb::borrow<nb::list>(items)) {
        nb::handle cmd = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle data = PyTuple_GET_ITEM(item.ptr(), 1);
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
    nb::object pending = deferred_membership(self);
    if (PyDict_GET_SIZE(pending.ptr()) == 0) return;
    nb::object changes = nb::steal(PyDict_Items(pending.ptr()));
    if (!changes.is_valid()) throw nb::python_error();
    PyDict_Clear(pending.ptr());
    nb::object clients = self.attr("clients"_id);
    for (nb::handle change : nb::borrow<nb::list>(changes)) {
        nb::handle client = PyTuple_GET_ITEM(change.ptr(), 0);
        clients.attr(PyTuple_GET_ITEM(change.ptr(), 1) == Py_True ? "add" : "discard")(client);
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

            nb::object request = nb::steal(PyObject_CallOneArg(orjson_loads().ptr(), message.ptr()));
            if (!request.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                PyErr_Clear();
                co_await ws.attr("send"_id)(nb::str(""));
                continue;
            }
            apply_request(self, client, ws, request);
            if (pending_requests(self)) co_await self.attr("updateSubscriptions")();
            nb::object echo = nb::steal(PySequence_GetSlice(message.ptr(), 0, kEchoLength));
            if (!echo.is_valid()) throw nb::python_error();
            co_await ws.attr("send"_id)(echo);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // A closed connection is the ordinary end: quiet; any other error goes on after the clean-up.
    remove_client(self, client);
    forget_subscriber(self, ws);
    client.attr("ws"_id) = nb::none();
    if (failure && !vk::python_error_from(failure).matches(connection_closed()))
        std::rethrow_exception(failure);
    co_return nb::none();
}

}  // namespace lintovar
