// Delivery to subscribers: the fan-out hands each subscriber its messages without waiting on
// any of them, so one that stops reading holds neither the others nor the upstream up.
//
// A connection of the listening server (the websockets library's own) is written natively
// (halvix/wsframes.hpp): frames queued and handed to its transport once per turn of the loop.
// Any other connection (an embedding program's, a test's) gets its messages from a task of its
// own, one awaited send after another. Either way a subscriber whose unsent bytes would pass
// MAX_UNSENT_BYTES is dropped: one warning, its connection closed, nothing more sent to it; its
// session then ends as any other does.
#include "lintovar.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include <halvix/netlog.hpp>
#include <halvix/wsframes.hpp>

namespace lintovar {
using namespace vk::literals;
namespace wsframes = halvix::wsframes;

namespace {

constexpr int kTryAgainLater = 1013;  // the close code a dropped subscriber hears

nb::handle legacy_protocol_type() {
    static nb::handle type =
        nb::object(vk::import("websockets.legacy.protocol").attr("WebSocketCommonProtocol")).release();
    return type;
}

nb::handle open_state() {
    static nb::handle state =
        nb::object(vk::import("websockets.protocol").attr("State").attr("OPEN")).release();
    return state;
}

// Whether `ws` is a server-side connection of the websockets library, whose frames can go
// straight to its transport.
bool is_native(nb::handle ws) {
    return nb::isinstance(ws, legacy_protocol_type()) && !vk::truthy(ws.attr("is_client"_id));
}

nb::object transport_of(nb::handle ws) {
    if (!ws.attr("state"_id).is(open_state())) return nb::none();
    return ws.attr("transport"_id);
}

// What a payload weighs against the bound: its bytes, or a text's characters.
Py_ssize_t weight(nb::handle payload) {
    if (nb::isinstance<nb::bytes>(payload) || nb::isinstance<nb::str>(payload))
        return static_cast<Py_ssize_t>(nb::len(payload));
    return 0;
}

// A text goes out as a text frame, bytes as a binary frame, as the library's send does.
nb::object frame_of(nb::handle payload) {
    if (nb::isinstance<nb::bytes>(payload)) {
        const std::string_view bytes = vk::bytes_view(payload);
        return wsframes::frame(wsframes::Opcode::Binary, bytes.data(), bytes.size());
    }
    const std::string_view text = vk::utf8(payload);
    return wsframes::frame(wsframes::Opcode::Text, text.data(), text.size());
}

void say_dropped(nb::handle ws, Py_ssize_t unsent, Py_ssize_t limit) {
    vk::log::warning("Subscriber {} dropped: {} bytes unsent would pass MAX_UNSENT_BYTES ({})",
                     halvix::netlog::address(nb::getattr(ws, "remote_address", nb::none())), unsent, limit);
}

}  // namespace

// One subscriber on the awaited path: what waits to be sent, sent by one task at a time.
struct Sender {
    nb::object ws;
    std::deque<std::pair<nb::object, Py_ssize_t>> pending;
    Py_ssize_t unsent = 0;  // the bytes pending and in flight
    bool running = false;
    bool dropped = false;
};

class Delivery {
  public:
    std::shared_ptr<wsframes::Queues> frames = std::make_shared<wsframes::Queues>(&transport_of);
    std::unordered_map<PyObject*, Sender> senders;

    void deliver(nb::handle owner, nb::handle ws, nb::handle payload, nb::object& framed, Py_ssize_t limit) {
        // A subscriber already written to natively is known to be native: the look-up is for newcomers.
        if (!frames->holds(ws) && !is_native(ws)) {
            deliver_awaited(owner, ws, payload, limit);
            return;
        }
        if (!framed.is_valid()) framed = frame_of(payload);
        if (frames->push(ws, framed, limit) != wsframes::Push::Full) return;
        say_dropped(ws, frames->unsent(ws) + static_cast<Py_ssize_t>(vk::bytes_view(framed).size()), limit);
        frames->close(ws);
        try {
            ws.attr("fail_connection")(kTryAgainLater, "subscriber too slow");
            ws.attr("transport"_id).attr("abort")();  // its unsent bytes go now, not after a close wait
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    void forget(nb::handle ws) {
        frames->forget(ws);
        senders.erase(ws.ptr());
    }

    // Whether a subscriber on the awaited path has messages waiting for its task.
    bool awaited_waiting() const {
        return std::any_of(senders.begin(), senders.end(),
                           [](const auto& entry) { return !entry.second.pending.empty(); });
    }

  private:
    void deliver_awaited(nb::handle owner, nb::handle ws, nb::handle payload, Py_ssize_t limit) {
        auto found = senders.find(ws.ptr());
        if (found == senders.end()) found = senders.emplace(ws.ptr(), Sender{.ws = nb::borrow(ws)}).first;
        Sender& sender = found->second;
        if (sender.dropped) return;
        const Py_ssize_t size = weight(payload);
        if (sender.unsent + size > limit) {
            say_dropped(ws, sender.unsent + size, limit);
            sender.dropped = true;
            sender.pending.clear();
            if (nb::hasattr(ws, "close")) spawn(ws.attr("close")());
            return;
        }
        sender.pending.emplace_back(nb::borrow(payload), size);
        sender.unsent += size;
        if (sender.running) return;
        sender.running = true;
        spawn(nb::cast(send_pending(nb::borrow(owner), nb::borrow(ws))));
    }

    // Sends what waits for `ws`, one send after another; a failed send drops only its message
    // (the subscriber's session notices a closed connection by itself).
    static vk::Coro send_pending(nb::object owner, nb::object ws) {
        for (;;) {
            Delivery& delivery = nb::cast<Delivery&>(owner);
            const auto found = delivery.senders.find(ws.ptr());
            if (found == delivery.senders.end()) co_return nb::none();
            Sender& sender = found->second;
            if (sender.pending.empty() || sender.dropped) {
                sender.running = false;
                co_return nb::none();
            }
            auto [payload, size] = std::move(sender.pending.front());
            sender.pending.pop_front();
            try {
                co_await ws.attr("send"_id)(payload);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception) || vk::is_cancellation(e)) throw;
            }
            const auto after = nb::cast<Delivery&>(owner).senders.find(ws.ptr());
            if (after != nb::cast<Delivery&>(owner).senders.end()) after->second.unsent -= size;
        }
    }
};

namespace {

nb::object delivery_object(nb::handle self) {
    return hidden_attr(self, "_delivery", [] { return module().attr("_Delivery")(); });
}

}  // namespace

void deliver(nb::handle self, nb::handle ws, nb::handle payload, nb::object& framed, Py_ssize_t limit) {
    const nb::object owner = delivery_object(self);
    nb::cast<Delivery&>(owner).deliver(owner, ws, payload, framed, limit);
}

bool deliveries_waiting(nb::handle self) {
    return nb::cast<Delivery&>(delivery_object(self)).awaited_waiting();
}

void forget_subscriber(nb::handle self, nb::handle ws) {
    nb::cast<Delivery&>(delivery_object(self)).forget(ws);
}

void define_delivery(nb::module_& m) {
    nb::class_<Delivery>(m, "_Delivery", "The subscribers' outgoing queues of one proxy.").def(nb::init<>());
}

}  // namespace lintovar
