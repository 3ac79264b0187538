// The gateway's set of connected web clients, and the one place a message goes out from.
//
// Two ways out. A connection whose class has a `frame_transport` property (the host's endpoint
// connections) is written natively: the text is framed once per broadcast (one unmasked text
// frame) and the same bytes object is queued for each such client, with no coroutine per
// client; once per turn of the event loop the manager hands each client's queue to its
// transport in one write, so a burst of messages costs one system call per client. A client
// whose unsent bytes (its transport's buffer as last seen, its queue and the new frame) would
// pass `MAX_UNSENT_BYTES` fails the send, so a client that stops reading never holds the
// others up nor grows the server's memory without bound; so does a client whose property gave
// None (no longer open) or whose write failed at the last hand-over. Any other connection is
// sent to by awaiting its `send_text`, each send bounded by `SEND_TIMEOUT` seconds (read at
// each send; None for no bound); a time-out is a failed send.
//
// Failed clients are dealt with after the send loop: one warning each, released through
// `disconnect`, then closed with any ordinary error of the close dropped. A cancellation is
// never swallowed: it ends the broadcast where it stands.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vk/vk.hpp>

#include "velkor/gateway/wire.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The native side of one endpoint connection: frames queued in this turn of the loop.
struct Writer {
    nb::object conn;
    std::vector<nb::object> frames;
    Py_ssize_t queued = 0;   // bytes in `frames`
    Py_ssize_t backlog = 0;  // the transport's unsent bytes after the last hand-over
    bool broken = false;     // closed, or its last write failed
};

struct Manager {
    nb::object connections = nb::steal(PySet_New(nullptr));
    std::unordered_map<PyObject*, Writer> writers;  // by connection; left on disconnect
    std::vector<PyObject*> queued;                  // connections with frames to hand over
    bool flush_scheduled = false;
};

Manager& manager_of(nb::handle self) {
    return nb::cast<Manager&>(self);
}

bool is_ordinary_error(const nb::python_error& e) {
    return e.matches(PyExc_Exception);
}

// One unmasked, final text frame holding `payload`.
nb::bytes text_frame(const char* payload, std::size_t size) {
    unsigned char header[10];
    std::size_t header_size = 2;
    header[0] = 0x81;
    if (size < 126) {
        header[1] = static_cast<unsigned char>(size);
    } else if (size < 65536) {
        header[1] = 126;
        header[2] = static_cast<unsigned char>(size >> 8);
        header[3] = static_cast<unsigned char>(size);
        header_size = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(size >> (8 * (7 - i)));
        header_size = 10;
    }
    PyObject* frame = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header_size + size));
    if (frame == nullptr) throw nb::python_error();
    char* out = PyBytes_AS_STRING(frame);
    std::copy(header, header + header_size, out);
    std::copy(payload, payload + size, out + header_size);
    return nb::steal<nb::bytes>(frame);
}

// The frames as one bytes object.
nb::object joined(const std::vector<nb::object>& frames, Py_ssize_t size) {
    if (frames.size() == 1) return frames.front();
    nb::object data = nb::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!data.is_valid()) throw nb::python_error();
    char* out = PyBytes_AS_STRING(data.ptr());
    for (const nb::object& frame : frames) {
        const char* bytes = PyBytes_AS_STRING(frame.ptr());
        out = std::copy(bytes, bytes + PyBytes_GET_SIZE(frame.ptr()), out);
    }
    return data;
}

// Hands a client's queued frames to its transport in one write. The writer is found again
// afterwards: the calls into Python may have let the table change.
void hand_over(Manager& manager, PyObject* key) {
    using namespace vk::literals;
    auto found = manager.writers.find(key);
    if (found == manager.writers.end()) return;
    const nb::object conn = found->second.conn;
    const std::vector<nb::object> frames = std::exchange(found->second.frames, {});
    const Py_ssize_t size = std::exchange(found->second.queued, 0);
    if (frames.empty() || found->second.broken) return;
    std::optional<Py_ssize_t> backlog;
    try {
        const nb::object transport = conn.attr("frame_transport"_id);
        if (!transport.is_none()) {
            transport.attr("write"_id)(joined(frames, size));
            backlog = nb::cast<Py_ssize_t>(transport.attr("get_write_buffer_size"_id)());
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const nb::cast_error&) {
    }
    found = manager.writers.find(key);
    if (found == manager.writers.end() || !found->second.conn.is(conn)) return;
    if (backlog) {
        found->second.backlog = *backlog;
    } else {
        found->second.broken = true;
    }
}

// The loop callback: every queued client's frames go to its transport.
void flush(Manager& manager) {
    manager.flush_scheduled = false;
    for (PyObject* key : std::exchange(manager.queued, {})) hand_over(manager, key);
}

void schedule_flush(nb::handle self, Manager& manager) {
    if (manager.flush_scheduled) return;
    static const vk::AttrPath running_loop("asyncio.get_running_loop");
    nb::object callback = nb::cpp_function([owner = nb::borrow(self)] { flush(manager_of(owner)); });
    running_loop().attr("call_soon")(callback);
    manager.flush_scheduled = true;
}

// The native send: true when the frame was queued for the client.
bool queue_frame(Manager& manager, Writer& writer, nb::handle frame, Py_ssize_t limit) {
    const Py_ssize_t size = PyBytes_GET_SIZE(frame.ptr());
    if (writer.broken || writer.backlog + writer.queued + size > limit) return false;
    if (writer.frames.empty()) manager.queued.push_back(writer.conn.ptr());
    writer.frames.push_back(nb::borrow(frame));
    writer.queued += size;
    return true;
}

bool writes_frames(nb::handle conn) {
    using namespace vk::literals;
    // Looked up on the class, so that a mock answering every attribute stays on the awaited path.
    return PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(conn.ptr())), "frame_transport"_id.ptr()) ==
           1;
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
    static const vk::AttrPath timeout("asyncio.timeout");
    const nb::object window = timeout(seconds);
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
            co_await window.attr("__aexit__")(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))),
                                              exc, failure->traceback());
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
    if (PySet_Add(manager_of(self).connections.ptr(), ws.ptr()) < 0) throw nb::python_error();
    co_return nb::none();
}

vk::Coro disconnect(nb::object self, nb::object ws) {
    Manager& manager = manager_of(self);
    if (PySet_Discard(manager.connections.ptr(), ws.ptr()) < 0) throw nb::python_error();
    manager.writers.erase(ws.ptr());
    co_return nb::none();
}

vk::Coro broadcast(nb::object self, nb::object data) {
    vk::expect(data, vk::builtin("str"), "broadcast", "data");
    Manager& manager = manager_of(self);
    const nb::object connections = manager.connections;
    if (PySet_GET_SIZE(connections.ptr()) == 0) co_return nb::none();
    const nb::object snapshot = nb::steal(PySequence_List(connections.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();

    nb::object frame;          // made for the first client that takes frames
    bool unencodable = false;  // a text with lone surrogates: no client can take it
    Py_ssize_t limit = 0;
    std::vector<nb::object> failed;
    const Py_ssize_t size = PyList_GET_SIZE(snapshot.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        const nb::object conn = nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i));
        bool sent = false;
        auto writer = manager.writers.find(conn.ptr());
        if (writer == manager.writers.end() && writes_frames(conn)) {
            writer = manager.writers.emplace(conn.ptr(), Writer{.conn = conn}).first;
        }
        if (writer != manager.writers.end()) {
            if (!frame.is_valid() && !unencodable) {
                Py_ssize_t length = 0;
                const char* bytes = PyUnicode_AsUTF8AndSize(data.ptr(), &length);
                if (bytes == nullptr) {
                    const nb::python_error error;
                    if (!error.matches(PyExc_UnicodeEncodeError)) throw error;
                    unencodable = true;
                } else {
                    frame = text_frame(bytes, static_cast<std::size_t>(length));
                    limit = nb::cast<Py_ssize_t>(self.attr("MAX_UNSENT_BYTES"));
                }
            }
            sent = !unencodable && queue_frame(manager, writer->second, frame, limit);
            if (sent) schedule_flush(self, manager);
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

vk::Coro broadcast_json(nb::object self, nb::object msg) {
    vk::expect(msg, vk::builtin("dict"), "broadcast_json", "msg");
    static const vk::AttrPath clock("time.time");
    const double now = nb::cast<double>(clock());
    const nb::object stamp = nb::steal(PyLong_FromDouble(now * 1000.0));
    if (!stamp.is_valid()) throw nb::python_error();
    msg["ts"] = stamp;  // through the map's own item assignment
    nb::object text;
    try {
        text = gateway::to_json_text(msg);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        vk::log::exception(e, "broadcast_json serialization failed");
    }
    if (!text.is_valid()) co_return nb::none();
    co_await self.attr("broadcast")(text);
    co_return nb::none();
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
        "count", [](Manager& self) { return PySet_GET_SIZE(self.connections.ptr()); },
        "The number of registered clients.");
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
