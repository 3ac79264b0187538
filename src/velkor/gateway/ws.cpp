// The gateway's set of connected web clients, and the one place a message goes out from.
//
// Two ways out. A connection whose class has a `frame_transport` property (the host's endpoint
// connections) is written natively (halvix/wsframes.hpp): the text is framed once per broadcast
// and queued for each such client, with no coroutine per client, and each client's queue goes
// to its transport in one write per turn of the loop. A client whose unsent bytes would pass
// `MAX_UNSENT_BYTES` fails the send, so a client that stops reading never holds the others up
// nor grows the server's memory without bound; so does a client whose property gave None (no
// longer open) or whose write failed at the last hand-over. Any other connection is
// sent to by awaiting its `send_text`, each send bounded by `SEND_TIMEOUT` seconds (read at
// each send; None for no bound); a time-out is a failed send.
//
// Failed clients are dealt with after the send loop: one warning each, released through
// `disconnect`, then closed with any ordinary error of the close dropped. A cancellation is
// never swallowed: it ends the broadcast where it stands.
#include <memory>
#include <optional>
#include <vector>

#include <halvix/wsframes.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace wsframes = halvix::wsframes;

// The transport an endpoint connection's frames go to: its `frame_transport` (None once the
// connection is not open).
nb::object frame_transport(nb::handle conn) {
    using namespace vk::literals;
    return conn.attr("frame_transport"_id);
}

struct Manager {
    nb::set connections;
    std::shared_ptr<wsframes::Queues> frames = std::make_shared<wsframes::Queues>(&frame_transport);
};

Manager& manager_of(nb::handle self) {
    return nb::cast<Manager&>(self);
}

bool is_ordinary_error(const nb::python_error& e) {
    return e.matches(PyExc_Exception);
}

bool writes_frames(nb::handle conn) {
    using namespace vk::literals;
    // Looked up on the class, so that a mock answering every attribute stays on the awaited path.
    return nb::hasattr(conn.type(), "frame_transport"_id);
}

// The awaited send, bounded by SEND_TIMEOUT: true when it completed.
vk::Coro send_awaited(nb::object self, nb::object conn, nb::object data) {
    const nb::object seconds = self.attr("SEND_TIMEOUT");
    if (seconds.is_none()) {
        try {
            co_await conn.attr("send_text")(data);
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) throw;
            co_return false;
        }
        co_return true;
    }
    const nb::object window = vk::attr_path<"asyncio.timeout">()(seconds);
    co_await window.attr("__aenter__")();
    std::optional<nb::python_error> failure;
    try {
        co_await conn.attr("send_text")(data);
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    // The window's exit turns its own cancellation into TimeoutError and lets any other through.
    try {
        if (failure) {
            const nb::handle exc = failure->value();
            co_await window.attr("__aexit__")(exc.type(), exc, failure->traceback());
        } else {
            co_await window.attr("__aexit__")(nb::none(), nb::none(), nb::none());
        }
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    if (!failure) co_return true;
    if (!is_ordinary_error(*failure)) throw *failure;
    co_return false;
}

vk::Coro connect(nb::object self, nb::object ws) {
    co_await ws.attr("accept")();
    manager_of(self).connections.add(ws);
    co_return nb::none();
}

vk::Coro disconnect(nb::object self, nb::object ws) {
    Manager& manager = manager_of(self);
    manager.connections.discard(ws);
    manager.frames->forget(ws);
    co_return nb::none();
}

vk::Coro send_to_all(nb::object self, nb::object data) {
    Manager& manager = manager_of(self);
    if (manager.connections.size() == 0) co_return nb::none();
    const nb::list snapshot(manager.connections);

    nb::object frame;          // made for the first client that takes frames
    bool unencodable = false;  // a text with lone surrogates: no client can take it
    Py_ssize_t limit = 0;
    std::vector<nb::object> failed;
    for (const nb::handle held : snapshot) {
        const nb::object conn = nb::borrow(held);
        bool sent = false;
        // A client already written to is known to take frames: the class look-up is for newcomers.
        if (manager.frames->holds(conn) || writes_frames(conn)) {
            if (!frame.is_valid() && !unencodable) {
                if (const auto bytes = vk::utf8_of(data)) {
                    frame = wsframes::frame(wsframes::Opcode::Text, bytes->data(), bytes->size());
                    limit = nb::cast<Py_ssize_t>(self.attr("MAX_UNSENT_BYTES"));
                } else {
                    unencodable = true;
                }
            }
            sent = !unencodable && manager.frames->push(conn, frame, limit) == wsframes::Push::Queued;
        } else {
            sent = nb::cast<bool>(co_await send_awaited(self, conn, data));
        }
        if (!sent) failed.push_back(conn);
    }

    for (const nb::object& conn : failed) {
        vk::log::warning("ws broadcast failed, removing client");
        co_await self.attr("disconnect")(conn);
        try {
            co_await conn.attr("close")();
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) throw;
        }
    }
    co_return nb::none();
}

// The argument is checked when the operation is called, not when its coroutine first runs.
vk::Coro broadcast(nb::object self, nb::object data) {
    vk::expect(data, vk::builtin("str"), "broadcast", "data");
    return send_to_all(std::move(self), std::move(data));
}

vk::Coro stamp_and_send(nb::object self, nb::object msg) {
    const double now = nb::cast<double>(vk::attr_path<"time.time">()());
    const nb::int_ stamp(now * 1000.0);
    msg["ts"] = stamp;  // through the map's own item assignment
    nb::object text;
    try {
        text = vk::json_text(msg);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        vk::log::exception(e, "broadcast_json serialization failed");
    }
    if (!text.is_valid()) co_return nb::none();
    co_await self.attr("broadcast")(text);
    co_return nb::none();
}

vk::Coro broadcast_json(nb::object self, nb::object msg) {
    vk::expect(msg, vk::builtin("dict"), "broadcast_json", "msg");
    return stamp_and_send(std::move(self), std::move(msg));
}

}  // namespace

VK_MODULE(ws, m) {
    m.doc() = "The data gateway's set of connected web clients.";

    nb::class_<Manager> cls(m, "WsManager", nb::dynamic_attr(), nb::is_weak_referenceable(),
                            "Connected websocket clients, and broadcasting to every one of them.");
    cls.def(nb::init<>());
    cls.def_prop_ro(
        "_connections", [](Manager& self) { return self.connections; }, "The registered client connections.");
    cls.def_prop_ro(
        "count", [](Manager& self) { return self.connections.size(); }, "The number of registered clients.");
    cls.attr("SEND_TIMEOUT") = 5.0;
    cls.attr("MAX_UNSENT_BYTES") = 1 << 20;
    vk::def_coroutine(cls, "connect", &connect, "ws"_a.none(), "Accept the websocket, then register it.");
    vk::def_coroutine(cls, "disconnect", &disconnect, "ws"_a.none(),
                      "Unregister the websocket if it is registered; it is not closed.");
    vk::def_coroutine(cls, "broadcast", &broadcast, "data"_a.none(),
                      "Send the text to every client; drop and close the clients whose send failed.");
    vk::def_coroutine(cls, "broadcast_json", &broadcast_json, "msg"_a.none(),
                      "Stamp \"ts\" into the map, encode it as JSON once and broadcast the text.");
}
