// Shared pieces of halvix.lintovar: the module, the outside packages it calls, and the
// operations that each file defines and module.cpp binds.
#pragma once

#include <Python.h>

#include <vk/vk.hpp>

namespace lintovar {
namespace nb = nanobind;

nb::handle module();
nb::handle asyncio();
nb::handle orjson_loads();
nb::handle orjson_dumps();
nb::handle connection_closed();

// The running event loop's create_task, with the task kept until it is done: the loop holds
// its tasks weakly, so a task nobody keeps may vanish before it has run.
void spawn(nb::handle awaitable);

// Answers a subscriber's request with {"error": text}, sent from a task of its own.
void reply_error(nb::handle ws, nb::handle text);

// Client.wants, natively.
nb::object client_wants(nb::handle self, nb::handle router_keys);

// An attribute the proxy keeps beside its declared fields, made by `make` on first use.
nb::object hidden_attr(nb::handle self, const char* name, nb::object (*make)());

// A bound setting of the module read at use (vk::bound_setting, refused by name when unusable):
// its value, or `unbounded` when it is None.
Py_ssize_t bound_setting(const char* name, Py_ssize_t unbounded = PY_SSIZE_T_MAX);

// upstream.cpp: Server and the subscription tables.
void define_server(nb::module_& m);
vk::Coro connect_upstream(nb::object self);
vk::Coro upstream_resubscribe(nb::object self, nb::object prev);
vk::Coro update_subscriptions(nb::object self);

// session.cpp: one subscriber connection, and the deferred joining and leaving.
vk::Coro subscribe(nb::object self, nb::object ws, nb::object path);
// Applies the joins and leaves put off while a walk was under way (fan-out's end of walk).
void apply_deferred_membership(nb::handle self);

// delivery.cpp: handing messages to subscribers without waiting on them.
void define_delivery(nb::module_& m);
// Sends `payload` (text or bytes) to `ws`; `framed` caches its frame for the next subscriber.
void deliver(nb::handle self, nb::handle ws, nb::handle payload, nb::object& framed, Py_ssize_t limit);
// Whether messages wait for subscribers served by tasks of their own (their sends await).
bool deliveries_waiting(nb::handle self);
// Lets go of what the proxy holds for a connection that has ended.
void forget_subscriber(nb::handle self, nb::handle ws);

// fanout.cpp
vk::Coro proxy(nb::object self);

// door.cpp: the listening server's connections, let in within its bounds. The factory of the
// proxy `proxy`'s connections, for the server's create_protocol.
nb::object door_protocol_factory(nb::object proxy);

// program.cpp
vk::Coro setup(nb::object self);
void define_program(nb::module_& m);

}  // namespace lintovar
