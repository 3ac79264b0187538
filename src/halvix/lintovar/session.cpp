// One subscriber connection: its record joins `clients`, its control messages change its keys
// and the pending tables, each message is echoed, and when the connection ends the record leaves
// `clients` and gives up its keys, so that neither dead records nor their subscriptions pile up.
#include "lintovar.hpp"

namespace lintovar {
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr Py_ssize_t kEchoLength = 200;

// Joins (true) and leaves (false) put off while the fan-out walks `clients`, by record, in the
// order they came; kept on the proxy object beside its declared fields.
nb::object deferred_membership(nb::handle self) {
    nb::handle name = "_deferredMembership"_id;
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), name.ptr(), &found) < 0) throw nb::python_error();
    if (found != nullptr) return nb::steal(found);
    nb::dict fresh;
    if (PyDict_SetItem(dict.ptr(), name.ptr(), fresh.ptr()) < 0) throw nb::python_error();
    return fresh;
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
            if (!vk::truthy(sub_format_passes(data, ws))) continue;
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

// A leaving subscriber unsubscribes every key it still holds, as an "unsubscribe" would.
void release_keys(nb::handle self, nb::handle client) {
    nb::object keys = client.attr("keys"_id);
    for (nb::handle key : nb::list(keys)) {
        withdraw(self.attr("pendingSub"_id), key, client);
        self.attr("pendingUnsub"_id)[key].attr("add")(client);
    }
    keys.attr("clear")();
}

}  // namespace

void apply_deferred_membership(nb::handle self) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), "_deferredMembership"_id.ptr(), &found) < 0) throw nb::python_error();
    nb::object pending = nb::steal(found);
    if (!pending.is_valid() || PyDict_GET_SIZE(pending.ptr()) == 0) return;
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

    // A closed connection is the ordinary end; a cancellation or a closing coroutine may not
    // wait any more, so its released keys wait for the next batch of any connection.
    bool quiet = true;
    bool may_wait = true;
    std::optional<nb::python_error> error;
    if (failure) {
        error.emplace(vk::python_error_from(failure));
        quiet = error->matches(connection_closed());
        may_wait = quiet || error->matches(PyExc_Exception);
    }
    remove_client(self, client);
    release_keys(self, client);
    std::exception_ptr batch_failure;
    if (may_wait && pending_requests(self)) {
        try {
            co_await self.attr("updateSubscriptions")();
        } catch (...) {
            batch_failure = std::current_exception();
        }
    }
    if (batch_failure) {
        nb::python_error batch_error = vk::python_error_from(batch_failure);
        if (!quiet) {
            vk::log::exception(batch_error, "Failed to release the keys of a closed subscriber?");
        } else if (!batch_error.matches(connection_closed())) {
            std::rethrow_exception(batch_failure);
        }
    }
    if (!quiet) std::rethrow_exception(failure);
    co_return nb::none();
}

}  // namespace lintovar
