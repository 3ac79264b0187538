// What every part of halvix.tellvane shares: the module's constants as the operations read them,
// the handles of the outside names they raise and await, and the stream helpers that read,
// drain and lock as asyncio's own calls would. It calls no part of the module: the parts call it,
// and the module body (module.cpp) hands it the module once, at import.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <Python.h>

#include <halvix/frame_header.hpp>
#include <vk/vk.hpp>

namespace tellvane {
namespace nb = nanobind;

inline constexpr Py_ssize_t kJoinLimit = 16384;  // payloads up to this go out with their header
inline constexpr Py_ssize_t kPiece = 1048576;    // streamed reads hand out at most this much
inline constexpr long kTcpReadLimit = 16777216;  // the TCP client's reader buffer limit

// The module object (its constants are read at each use, so a changed value takes effect),
// adopted once by the module body.
void adopt_module(nb::handle m);
nb::handle module();
nb::object constant(const char* name);

// Whether the interpreter runs `assert` statements (not under -O).
bool assertions_on();
// AssertionError without text unless `ok`, when assertions are on.
void require(bool ok);

nb::handle asyncio();
nb::handle stream_reader_type();
nb::handle connection_closed_ok();
nb::handle authentication_error();
nb::handle incomplete_read_error();
nb::handle cancelled_error();

using halvix::make_header;
using halvix::read_header;

// `n` bytes taken at once from an asyncio StreamReader's buffer when it already holds them,
// exactly as readexactly would take them without waiting; nothing when it would have to wait
// (or the reader is not a plain StreamReader), and the caller then awaits readexactly.
std::optional<nb::object> take_buffered(nb::handle reader, Py_ssize_t n);

// `readexactly(n)` taken apart, so that a coroutine can wait between its steps without nesting
// readexactly's own coroutine. A plain StreamReader is read as readexactly reads it (its error,
// its end of stream as IncompleteReadError with every byte received, its wait for data); a large
// payload is moved out of the reader's buffer as it arrives, into the bytes object it will be,
// so the buffer stays small and the transport is not paused and resumed at every chunk. Any
// other reader gets its readexactly awaited, whose result is the bytes (`final`).
struct ExactStep {
    std::optional<nb::object> data;
    nb::object wait;
    bool final = false;
};

class ExactRead {
  public:
    ExactRead(nb::handle reader, Py_ssize_t n) : reader_(reader), n_(n) {}
    ExactStep step();

  private:
    nb::handle reader_;
    Py_ssize_t n_;
    nb::object result_;  // a large payload being filled
    Py_ssize_t filled_ = 0;
};

// Reads exactly `n` bytes inside a coroutine: `nb::object out; TV_READ_EXACT(out, reader, n);`
#define TV_READ_EXACT(out, reader, n)                    \
    for (::tellvane::ExactRead read_((reader), (n));;) { \
        ::tellvane::ExactStep step_ = read_.step();      \
        if (step_.data) {                                \
            (out) = std::move(*step_.data);              \
            break;                                       \
        }                                                \
        ::nanobind::object got_ = co_await step_.wait;   \
        if (step_.final) {                               \
            (out) = std::move(got_);                     \
            break;                                       \
        }                                                \
    }

// What a writer awaits after its writes: nothing (`awaitable` invalid) when drain() could neither
// wait nor raise; the flow-control waiter drain() itself would wait on when the transport's buffer
// is full (`registered`: the guard below hands it back); else drain().
struct DrainWait {
    nb::object awaitable;
    bool registered = false;
};
DrainWait drain_wait(nb::handle writer);

// Takes a registered waiter back off the protocol's list when the wait ends, however it ends.
class DrainWaiterHold {
  public:
    DrainWaiterHold(nb::handle writer, const DrainWait& wait)
        : writer_(nb::borrow(writer)), waiter_(wait.registered ? wait.awaitable : nb::object()) {}
    DrainWaiterHold(const DrainWaiterHold&) = delete;
    DrainWaiterHold& operator=(const DrainWaiterHold&) = delete;
    ~DrainWaiterHold();

  private:
    nb::object writer_;
    nb::object waiter_;
};

// Awaits what the writer's drain would wait for, inside a coroutine.
#define TV_DRAIN(writer)                                                                            \
    if (::tellvane::DrainWait wait_ = ::tellvane::drain_wait(writer); wait_.awaitable.is_valid()) { \
        ::tellvane::DrainWaiterHold hold_(writer, wait_);                                           \
        co_await wait_.awaitable;                                                                   \
    }

// Takes an asyncio.Lock at once when its acquire() would take it without waiting (free, nobody
// queued), as acquire() itself does; false when the caller must await acquire().
bool acquire_now(nb::handle lock);

// Releases an asyncio lock when the scope ends: normal return, error, cancellation, close().
class LockHold {
  public:
    explicit LockHold(nb::object lock) : lock_(std::move(lock)) {}
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    ~LockHold();

  private:
    nb::object lock_;
};

// Awaitable that completes with `awaitable` itself, or with TimeoutError after `timeout`
// seconds (None, or nothing: no bound).
nb::object bounded(nb::object awaitable, nb::handle timeout);
nb::object bounded(nb::object awaitable, std::optional<double> timeout);

}  // namespace tellvane
