// The forwarding loop: the one reader of the upstream connection. Each message goes whole to the
// subscribers of everything and as its wanted rows (one binary message per row) to the key
// subscribers; a failed send only ends that subscriber's turn. A failed read reconnects.
#include "lintovar.hpp"

namespace lintovar {
using namespace vk::literals;

namespace {

// `sending` is true for the length of one walk; whatever way the walk ends, it is cleared and
// the joins and leaves queued meanwhile are applied.
class Walk {
  public:
    explicit Walk(nb::handle self) : self_(self) { self_.attr("sending"_id) = nb::bool_(true); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        if (vk::finalizing()) return;
        nb::gil_scoped_acquire gil;
        PyObject* pending = PyErr_GetRaisedException();
        try {
            self_.attr("sending"_id) = nb::bool_(false);
            apply_deferred_membership(self_);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(self_);
        } catch (...) {
        }
        PyErr_SetRaisedException(pending);
    }

  private:
    nb::handle self_;
};

// ws.send(data), called without making a bound method.
nb::object send(nb::handle ws, nb::handle data) {
    PyObject* args[] = {ws.ptr(), data.ptr()};
    PyObject* result =
        PyObject_VectorcallMethod("send"_id.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

bool must_pass_on(const nb::python_error& e) {
    return vk::is_cancellation(e) || !e.matches(PyExc_Exception);
}

}  // namespace

vk::Coro proxy(nb::object self) {
    nb::object server = self.attr("server"_id);
    for (;;) {
        nb::object message;
        bool lost = false;
        try {
            message = co_await server.attr("recv"_id)();
        } catch (nb::python_error& e) {
            if (vk::is_cancellation(e)) co_return nb::none();
            if (!e.matches(PyExc_Exception)) throw;
            lost = true;
        }
        if (lost) {
            try {
                co_await server.attr("close"_id)();
            } catch (nb::python_error& e) {
                if (must_pass_on(e)) throw;
            }
            co_await self.attr("connectUpstream")();
            continue;
        }

        Walk walk(self);
        nb::object clients = nb::steal(PySequence_Tuple(self.attr("clients"_id).ptr()));
        if (!clients.is_valid()) throw nb::python_error();
        nb::object parsed;
        for (nb::handle client : nb::borrow<nb::tuple>(clients)) {
            try {
                nb::object ws = client.attr("ws"_id);
                if (vk::truthy(client.attr("all"_id))) {
                    co_await send(ws, message);
                    continue;
                }
                // Without a routing callable a key subscriber has nothing to receive.
                nb::object router = self.attr("routerKeys"_id);
                if (router.is_none()) continue;
                if (!parsed.is_valid() || !vk::truthy(parsed)) {
                    parsed = nb::steal(PyObject_CallOneArg(orjson_loads().ptr(), message.ptr()));
                    if (!parsed.is_valid()) throw nb::python_error();
                }
                nb::object table = router(parsed);
                nb::object places = client.attr("wants")(table);
                for (nb::handle place : nb::list(places)) {
                    nb::object row = nb::steal(PyObject_GetItem(parsed.ptr(), place.ptr()));
                    if (!row.is_valid()) throw nb::python_error();
                    nb::object payload = nb::steal(PyObject_CallOneArg(orjson_dumps().ptr(), row.ptr()));
                    if (!payload.is_valid()) throw nb::python_error();
                    co_await send(ws, payload);
                }
            } catch (nb::python_error& e) {
                if (must_pass_on(e)) throw;
            }
        }
    }
}

}  // namespace lintovar
