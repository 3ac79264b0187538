// Websocket frames written straight to many connections' transports, for a fan-out in which one
// slow reader never holds the others up. A message is framed once (a server's frame: final,
// unmasked) and the same bytes queued for every connection; once per turn of the event loop each
// connection's queue goes to its transport in one write, so a burst costs one system call per
// connection. A frame that would take a connection's unsent bytes (its transport's buffer as last
// seen, its queue and the new frame) past the caller's bound first sends the queue on at once:
// a connection that reads as fast as a long burst comes is never refused, and the burst still
// costs a write only per bound's worth of bytes. If the bound would still be passed, the frame is
// refused (`Full`), and so it is by a connection that was no longer open or whose write failed at
// the last hand-over (`Closed`); what becomes of it is the caller's choice.
//
//   auto queues = std::make_shared<halvix::wsframes::Queues>(&transport_of);
//   const nb::bytes frame = halvix::wsframes::frame(halvix::wsframes::Opcode::Text, text, size);
//   if (queues->push(conn, frame, limit) != halvix::wsframes::Push::Queued) ...;
//   queues->forget(conn);    // once the connection has left
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Python.h>

#include <vk/vk.hpp>

namespace halvix::wsframes {
namespace nb = nanobind;

enum class Opcode : unsigned char { Text = 0x1, Binary = 0x2 };

// One final, unmasked frame holding `size` bytes of `payload`.
inline nb::bytes frame(Opcode opcode, const char* payload, std::size_t size) {
    unsigned char header[10];
    std::size_t header_size = 2;
    header[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned char>(opcode));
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
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header_size + size));
    if (out == nullptr) throw nb::python_error();
    char* bytes = PyBytes_AS_STRING(out);
    std::copy(header, header + header_size, bytes);
    std::copy(payload, payload + size, bytes + header_size);
    return nb::steal<nb::bytes>(out);
}

enum class Push { Queued, Closed, Full };

class Queues : public std::enable_shared_from_this<Queues> {
  public:
    // The transport a connection's frames go to, or None once the connection is not open.
    using TransportOf = nb::object (*)(nb::handle conn);

    explicit Queues(TransportOf transport_of) : transport_of_(transport_of) {}
    Queues(const Queues&) = delete;
    Queues& operator=(const Queues&) = delete;

    // Queues `frame` (bytes) for `conn` unless the connection refuses it (see above).
    Push push(nb::handle conn, nb::handle frame, Py_ssize_t limit) {
        const Py_ssize_t size = PyBytes_GET_SIZE(frame.ptr());
        if (const Writer& writer = writer_of(conn);
            !writer.broken && would_pass_bound(writer, size, limit) && !writer.frames.empty()) {
            // The transport may take the queue at once and make room for the frame.
            hand_over(conn.ptr());
            if (!holds(conn)) return Push::Closed;  // forgotten by the calls into Python
        }
        Writer& writer = writer_of(conn);
        if (writer.broken) return Push::Closed;
        if (would_pass_bound(writer, size, limit)) return Push::Full;
        if (writer.frames.empty()) queued_.push_back(conn.ptr());
        writer.frames.push_back(nb::borrow(frame));
        writer.queued += size;
        schedule();
        return Push::Queued;
    }

    // Whether `conn` has had frames pushed and is not forgotten yet.
    bool holds(nb::handle conn) const { return writers_.contains(conn.ptr()); }

    // The bytes `conn` has not sent yet, as far as this side knows.
    Py_ssize_t unsent(nb::handle conn) const {
        const auto found = writers_.find(conn.ptr());
        return found == writers_.end() ? 0 : found->second.backlog + found->second.queued;
    }

    // Refuses every later frame for `conn` and lets go of those it still holds.
    void close(nb::handle conn) {
        Writer& writer = writer_of(conn);
        writer.broken = true;
        writer.frames.clear();
        writer.queued = 0;
    }

    void forget(nb::handle conn) { writers_.erase(conn.ptr()); }

  private:
    struct Writer {
        nb::object conn;
        std::vector<nb::object> frames;  // this turn's, in order
        Py_ssize_t queued = 0;           // bytes in `frames`
        Py_ssize_t backlog = 0;          // the transport's unsent bytes after the last hand-over
        bool broken = false;
    };

    static bool would_pass_bound(const Writer& writer, Py_ssize_t size, Py_ssize_t limit) {
        return writer.backlog + writer.queued + size > limit;
    }

    Writer& writer_of(nb::handle conn) {
        auto found = writers_.find(conn.ptr());
        if (found == writers_.end())
            found = writers_.emplace(conn.ptr(), Writer{.conn = nb::borrow(conn)}).first;
        return found->second;
    }

    void schedule() {
        if (flush_scheduled_) return;
        static const vk::AttrPath running_loop("asyncio.get_running_loop");
        nb::object callback = nb::cpp_function([queues = shared_from_this()] { queues->flush(); });
        running_loop().attr("call_soon")(callback);
        flush_scheduled_ = true;
    }

    void flush() {
        flush_scheduled_ = false;
        for (PyObject* key : std::exchange(queued_, {})) hand_over(key);
    }

    // A connection's frames as one bytes object, to its transport in one write. The writer is
    // looked up again afterwards: the calls into Python may have let the table change.
    void hand_over(PyObject* key) {
        using namespace vk::literals;
        auto found = writers_.find(key);
        if (found == writers_.end()) return;
        const nb::object conn = found->second.conn;
        const std::vector<nb::object> frames = std::exchange(found->second.frames, {});
        const Py_ssize_t size = std::exchange(found->second.queued, 0);
        if (frames.empty() || found->second.broken) return;
        std::optional<Py_ssize_t> backlog;
        try {
            const nb::object transport = transport_of_(conn);
            if (!transport.is_none()) {
                transport.attr("write"_id)(joined(frames, size));
                backlog = nb::cast<Py_ssize_t>(transport.attr("get_write_buffer_size"_id)());
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (const nb::cast_error&) {
        }
        found = writers_.find(key);
        if (found == writers_.end() || !found->second.conn.is(conn)) return;
        if (backlog) {
            found->second.backlog = *backlog;
        } else {
            found->second.broken = true;
        }
    }

    static nb::object joined(const std::vector<nb::object>& frames, Py_ssize_t size) {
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

    TransportOf transport_of_;
    std::unordered_map<PyObject*, Writer> writers_;  // by connection, until forgotten
    std::vector<PyObject*> queued_;                  // connections with frames to hand over
    bool flush_scheduled_ = false;
};

}  // namespace halvix::wsframes
