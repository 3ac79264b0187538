// The forwarding loop: the one reader of the upstream connection. Each message goes whole to the
// subscribers of everything and as its wanted rows (one binary message per row) to the key
// subscribers, handed over without waiting on any of them (delivery.cpp); a failure only ends
// that subscriber's turn. A failed read waits RETRY_PAUSE, then reconnects.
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
        vk::cleanup(self_, [&] {
            self_.attr("sending"_id) = nb::bool_(false);
            apply_deferred_membership(self_);
        });
    }

  private:
    nb::handle self_;
};

bool must_pass_on(const nb::python_error& e) {
    return vk::is_cancellation(e) || !e.matches(PyExc_Exception);
}

// One message to every subscriber that wants it. Nothing here waits.
void fan_out(nb::handle self, nb::handle message) {
    Walk walk(self);
    const Py_ssize_t limit = bound_setting("MAX_UNSENT_BYTES");
    const nb::object members = self.attr("clients"_id);
    const nb::tuple clients(members);  // the walk's own snapshot of the set
    nb::object whole;                  // the message framed once for every subscriber of everything
    nb::object parsed;
    for (nb::handle client : clients) {
        try {
            nb::object ws = client.attr("ws"_id);
            if (vk::truthy(client.attr("all"_id))) {
                deliver(self, ws, message, whole, limit);
                continue;
            }
            // Without a routing callable a key subscriber has nothing to receive.
            nb::object router = self.attr("routerKeys"_id);
            if (router.is_none()) continue;
            if (!parsed.is_valid() || !vk::truthy(parsed)) {
                parsed = orjson_loads()(message);
            }
            nb::object table = router(parsed);
            nb::object places = client.attr("wants")(table);
            for (nb::handle place : nb::list(places)) {
                nb::object payload = orjson_dumps()(parsed[place]);
                nb::object framed;
                deliver(self, ws, payload, framed, limit);
            }
        } catch (nb::python_error& e) {
            if (must_pass_on(e)) throw;
        }
    }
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
        if (!lost) {
            fan_out(self, message);
            // Upstream messages already received come without a wait: subscribers whose sends
            // are tasks get their turn between two of them, not only after a whole burst.
            if (deliveries_waiting(self)) co_await vk::sleep(0);
            continue;
        }
        try {
            co_await server.attr("close"_id)();
        } catch (nb::python_error& e) {
            if (must_pass_on(e)) throw;
        }
        // A lost upstream waits as a failed attempt does: one that accepts and drops at once,
        // or sends what the connection refuses, would otherwise be reconnected in a hot loop.
        co_await vk::sleep(*vk::seconds_setting("RETRY_PAUSE"));
        co_await self.attr("connectUpstream")();
    }
}

}  // namespace lintovar
