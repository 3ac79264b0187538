// The helpers every part of halvix.tellvane calls: see shared.hpp.
#include "shared.hpp"

#include <cstring>

namespace tellvane {
using namespace vk::literals;

namespace {

// Borrowed: adopt_module takes no reference, so the module has to outlive each use, and the handle
// is invalid until adopt_module has run.
nb::handle g_module;
bool g_assertions = true;

nb::object timeout_wrapper(nb::object awaitable, nb::handle timeout) {
    return asyncio().attr("wait_for")(awaitable, timeout);
}

}  // namespace

void adopt_module(nb::handle m) {
    g_module = m;
    // sys.flags.optimize is 0 in a plain run and 1 under -O, which turns `require` into a no-op.
    g_assertions = nb::cast<long>(vk::import("sys").attr("flags").attr("optimize")) == 0;
}

nb::handle module() {
    return g_module;
}

nb::object constant(const char* name) {
    return g_module.attr(name);
}

bool assertions_on() {
    return g_assertions;
}

void require(bool ok) {
    if (!ok && g_assertions) vk::raise_object(vk::builtin("AssertionError")());
}

nb::handle asyncio() {
    return vk::import("asyncio");
}

nb::handle stream_reader_type() {
    // The extra reference is never given back, so no Python object is released during static
    // destruction, after the interpreter may have gone.
    static nb::handle type = asyncio().attr("StreamReader").inc_ref();
    return type;
}

nb::handle connection_closed_ok() {
    // Looked up on the first call and kept, unlike `constant`: the module must be adopted and
    // already have the attribute by then, and a later rebinding goes unseen.
    static nb::handle type = g_module.attr("ConnectionClosedOK").inc_ref();
    return type;
}

nb::handle authentication_error() {
    return vk::type("multiprocessing", "AuthenticationError");
}

nb::handle incomplete_read_error() {
    return vk::type("asyncio", "IncompleteReadError");
}

nb::handle cancelled_error() {
    return vk::type("asyncio", "CancelledError");
}

std::optional<nb::object> take_buffered(nb::handle reader, Py_ssize_t n) {
    // Exact type only, since a subclass may override readexactly or its buffering.
    if (!reader.type().is(stream_reader_type())) return std::nullopt;
    if (!reader.attr("_exception"_id).is_none()) return std::nullopt;
    if (n == 0) return nb::bytes("", 0);
    nb::object buffer = reader.attr("_buffer"_id);
    if (!vk::is_exact<nb::bytearray>(buffer) ||
        static_cast<Py_ssize_t>(vk::bytearray_view(buffer).size()) < n)
        return std::nullopt;
    // Copied before drop_front removes the same bytes from the buffer; the resume comes last
    // because it judges by what is left there.
    nb::bytes data(vk::bytearray_data(buffer), static_cast<size_t>(n));
    vk::drop_front(buffer, n);
    reader.attr("_maybe_resume_transport"_id)();
    return data;
}

ExactStep ExactRead::step() {
    // Payloads of these sizes are filled piece by piece. The bytes are allocated before they
    // arrive, so an enormous announced size waits in the reader's buffer instead, as readexactly
    // would keep it, growing only with what actually comes.
    constexpr Py_ssize_t kFillFrom = 262144;
    constexpr Py_ssize_t kFillUpTo = Py_ssize_t{256} << 20;
    if (!reader_.type().is(stream_reader_type()))
        return {std::nullopt, reader_.attr("readexactly"_id)(n_), true};
    // Has to precede take_buffered, whose size test a negative count would pass.
    if (n_ < 0) vk::raise(PyExc_ValueError, "readexactly size can not be less than zero");
    nb::object failure = reader_.attr("_exception"_id);
    if (!failure.is_none()) vk::raise_object(failure);
    // Once part of the payload has moved to `result_`, the buffer holds only the rest, so taking a
    // full `n_` from it would return the wrong bytes.
    if (filled_ == 0) {
        if (std::optional<nb::object> data = take_buffered(reader_, n_))
            return {std::move(data), nb::object()};
    }
    nb::object buffer = reader_.attr("_buffer"_id);
    // Outside this range nothing is moved: `filled_` stays 0 and the bytes gather in the buffer
    // until take_buffered finds all `n_` on a later step.
    if (n_ >= kFillFrom && n_ <= kFillUpTo && vk::is_exact<nb::bytearray>(buffer)) {
        // Allocated once at full size; only the first `filled_` bytes are meaningful until the
        // end. With `n_` 300000 and 100000 bytes held, this step takes 100000 and waits; if 250000
        // are held next time, it takes 200000 and leaves 50000 for the next read.
        if (!result_.is_valid()) result_ = vk::unfilled_bytes(n_);
        const std::string_view held = vk::bytearray_view(buffer);
        const Py_ssize_t take = std::min(static_cast<Py_ssize_t>(held.size()), n_ - filled_);
        if (take > 0) {
            std::memcpy(vk::bytes_to_fill(result_) + filled_, held.data(), static_cast<size_t>(take));
            vk::drop_front(buffer, take);
            filled_ += take;
            reader_.attr("_maybe_resume_transport"_id)();
        }
        if (filled_ == n_) return {std::exchange(result_, nb::object()), nb::object()};
    }
    // Tested after the buffer has been used, so bytes that came just before the end still complete
    // a read. If 100000 of 300000 were filled, the error carries those 100000 as its partial
    // result.
    if (vk::truthy(reader_.attr("_eof"_id))) {
        nb::object partial = nb::bytes(buffer);
        buffer.attr("clear"_id)();
        if (filled_ > 0)
            partial = nb::bytes(vk::bytes_view(result_).data(), static_cast<size_t>(filled_)) + partial;
        vk::raise_object(incomplete_read_error()(partial, n_));
    }
    // Not final: the wait only signals that something changed, and the caller must call step()
    // again. The name passed is what asyncio reports if another coroutine is already waiting on
    // this reader.
    return {std::nullopt, reader_.attr("_wait_for_data"_id)("readexactly")};
}

DrainWait drain_wait(nb::handle writer) {
    static const nb::handle writer_type = asyncio().attr("StreamWriter").inc_ref();
    static const nb::handle protocol_type = asyncio().attr("StreamReaderProtocol").inc_ref();
    if (!writer.type().is(writer_type)) return {writer.attr("drain"_id)()};
    nb::object reader = writer.attr("_reader"_id);
    // drain() raises the reader's stored exception, so that case is left to it.
    if (!reader.is_none() &&
        (!reader.type().is(stream_reader_type()) || !reader.attr("_exception"_id).is_none())) {
        return {writer.attr("drain"_id)()};
    }
    nb::object protocol = writer.attr("_protocol"_id);
    // On a closing transport drain() yields to the loop, and on a lost connection it raises;
    // neither may be skipped here.
    if (!protocol.type().is(protocol_type) ||
        vk::truthy(writer.attr("_transport"_id).attr("is_closing"_id)()) ||
        vk::truthy(protocol.attr("_connection_lost"_id))) {
        return {writer.attr("drain"_id)()};
    }
    if (!vk::truthy(protocol.attr("_paused"_id))) return {};
    nb::object waiter = protocol.attr("_loop"_id).attr("create_future"_id)();
    // The protocol wakes the futures on this list when writing resumes or the connection is lost.
    protocol.attr("_drain_waiters"_id).attr("append"_id)(waiter);
    return {waiter, true};
}

DrainWaiterHold::~DrainWaiterHold() {
    if (!waiter_.is_valid() || vk::finalizing()) return;
    vk::cleanup(writer_,
                [&] { writer_.attr("_protocol"_id).attr("_drain_waiters"_id).attr("remove"_id)(waiter_); });
}

bool acquire_now(nb::handle lock) {
    static const nb::handle lock_type = asyncio().attr("Lock").inc_ref();
    if (!lock.type().is(lock_type)) return false;
    if (vk::truthy(lock.attr("_locked"_id))) return false;
    nb::object waiters = lock.attr("_waiters"_id);
    // An unlocked lock can still have a queue, when a woken waiter has not run yet; taking it here
    // would jump ahead of that waiter.
    if (!waiters.is_none() && nb::len(waiters) != 0) return false;
    // No await lies between the tests and this line, so no other coroutine of the loop can take
    // the lock in between. After true, the caller owes a release.
    lock.attr("_locked"_id) = nb::bool_(true);
    return true;
}

// The constructor acquires nothing: the lock must already be held, as asyncio's release() raises
// on an unlocked one. An empty object makes this a no-op.
LockHold::~LockHold() {
    if (!lock_.is_valid() || vk::finalizing()) return;
    vk::cleanup(lock_, [&] { lock_.attr("release"_id)(); });
}

nb::object bounded(nb::object awaitable, nb::handle timeout) {
    if (timeout.is_none()) return awaitable;
    return timeout_wrapper(std::move(awaitable), timeout);
}

nb::object bounded(nb::object awaitable, std::optional<double> timeout) {
    // Tests for presence, not value: 0.0 is still a bound.
    if (!timeout) return awaitable;
    return timeout_wrapper(std::move(awaitable), nb::float_(*timeout));
}

}  // namespace tellvane
