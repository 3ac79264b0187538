// The Python face of C++ coroutines: a coroutine type driven by the event loop, an async
// generator type, and the marker that makes `inspect.iscoroutinefunction` answer true.
#include <Python.h>
#include <structmember.h>

#include <type_traits>
#include <utility>

#include "vk/coro.hpp"
#include "vk/error.hpp"
#include "vk/py.hpp"

namespace vk {
namespace {

using detail::FrameBase;

// ---- awaiting --------------------------------------------------------------------------

// The iterator behind `await obj`, as the interpreter finds it.
PyObject* awaitable_iterator(PyObject* obj) {
    // Both kinds of coroutine can be handed to PyIter_Send as they are, so no wrapper object is
    // asked of am_await. The new reference keeps ownership the same on each successful way out:
    // the caller owns what it gets.
    if (PyCoro_CheckExact(obj) || is_cpp_coroutine(obj)) return Py_NewRef(obj);
    PyTypeObject* type = Py_TYPE(obj);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (getter == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return nullptr;
    }
    PyObject* it = getter(obj);
    if (it == nullptr) return nullptr;
    // The interpreter refuses a coroutine returned from __await__, even though it could be driven,
    // and the same rule is kept here. The rejected object is released only after its type name has
    // gone into the message.
    if (PyCoro_CheckExact(it) || !PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// The value a StopIteration carries (the error indicator must hold one).
PyObject* take_stop_iteration_value() {
    // Fetching the exception also empties the error indicator, so the await can go on as a
    // success. The value gets its own reference before the exception that holds it is dropped.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* value = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(exc)->value);
    Py_DECREF(exc);
    return value;
}

}  // namespace

namespace {

// Frames by size in steps of 64 bytes up to 4 KiB, a few of each kept.
constexpr std::size_t kFrameStep = 64;
// Classes run from 0 to 63, so the largest pooled block has 63 * 64 = 4032 bytes. A frame of 4033
// bytes falls in class 64 and goes straight to operator new and back.
constexpr std::size_t kFrameClasses = 64;
constexpr std::size_t kFramesKept = 16;

// A stack of free blocks of one class: the first `count` entries are free to hand out and the rest
// are stale pointers. The block freed last is reused first.
struct FramePool {
    void* frames[kFramesKept];
    std::size_t count = 0;
};
// These are plain globals with no lock of their own, so two threads must not allocate or free
// frames at the same moment.
FramePool frame_pools[kFrameClasses];

// Rounds up to whole steps: 64 bytes give class 1, 65 give class 2, and 100 give (100 + 63) / 64 =
// 2.
std::size_t frame_class(std::size_t size) {
    return (size + kFrameStep - 1) / kFrameStep;
}

}  // namespace

void* detail::allocate_frame(std::size_t size) {
    const std::size_t cls = frame_class(size);
    if (cls < kFrameClasses) {
        FramePool& pool = frame_pools[cls];
        if (pool.count > 0) return pool.frames[--pool.count];
        // The block is allocated at the full size of its class, not at the size asked for, because
        // it may later serve a larger frame of that class. A 100 byte request gets 128 bytes,
        // which a 120 byte frame can reuse.
        return ::operator new(cls * kFrameStep);
    }
    return ::operator new(size);
}

// `size` must be the number given to allocate_frame for this block. It picks the pool and the size
// passed to operator delete, so a different number would put a block among larger ones or release
// it with the wrong size.
void detail::free_frame(void* frame, std::size_t size) noexcept {
    const std::size_t cls = frame_class(size);
    if (cls < kFrameClasses) {
        FramePool& pool = frame_pools[cls];
        if (pool.count < kFramesKept) {
            pool.frames[pool.count++] = frame;
            return;
        }
        ::operator delete(frame, cls * kFrameStep);
        return;
    }
    ::operator delete(frame, size);
}

// Returning true leaves the frame suspended and control goes back to Driven::run, which finds the
// iterator in frame->delegate and drives it. Returning false lets the body continue at once into
// await_resume, which throws the stored error at the co_await.
bool detail::PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept {
    PyObject* it = awaitable_iterator(awaitable.ptr());
    if (it == nullptr) {
        frame->failed.emplace();  // fetches the error; the frame resumes at once and throws it
        return false;
    }
    // The frame takes over the reference. Driven::step_delegate drops it when the await ends, and
    // a null delegate is what tells the driver that the frame is not waiting.
    frame->delegate = it;
    return true;
}

nb::object detail::PyAwaiter::await_resume() {
    // An await ends with either an error in `failed` or a value in `sent`. The error is moved out
    // and the optional emptied before the throw, since a moved-from optional still counts as set
    // and the body's next await would throw again.
    if (frame->failed) {
        nb::python_error err = std::move(*frame->failed);
        frame->failed.reset();
        throw err;
    }
    return std::move(frame->sent);
}

nb::object detail::anext_call(nb::handle iterator) {
    // The name is interned once and kept for the life of the process, so that an `async for` step
    // does not build a new string for its attribute lookup.
    static PyObject* const name = PyUnicode_InternFromString("__anext__");
    return iterator.attr(nb::handle(name))();
}

// Resuming from a co_yield can throw but gives the body no value. What asend() passes is put in
// frame->sent by Driven::step and is not read here.
void detail::AsyncGenPromise::YieldAwaiter::await_resume() const {
    if (frame->failed) {
        nb::python_error err = std::move(*frame->failed);
        frame->failed.reset();
        throw err;
    }
}

namespace {

// ---- the driver ------------------------------------------------------------------------

enum class Step { Yield, Return, Error, Produced };

// Marks a frame as running for the length of a scope (re-entry is refused while it is set).
struct RunningFlag {
    // A reference into the driven object, so whoever calls step() or close() must keep that object
    // alive until the call returns. The destructor clears the flag on each way out, early returns
    // included.
    bool& flag;
    explicit RunningFlag(bool& f) : flag(f) { flag = true; }
    ~RunningFlag() { flag = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
};

// The state of one C++ frame as Python sees it. It is unstarted, running, waiting on
// frame->delegate, stopped at a co_yield, or finished. step() and close() move it between these
// states, and destroy() leaves handle and frame null. The names are owned references that
// driven_dealloc releases, as this struct has no destructor of its own for them.
struct Driven {
    std::coroutine_handle<> handle;
    FrameBase* frame = nullptr;
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;
    bool started = false;
    bool running = false;

    // True both for a frame that ran to its end and for one already destroyed, whose handle is
    // empty. The order matters: done() may not be asked of an empty handle.
    bool finished() const { return !handle || handle.done(); }

    void destroy() {
        if (handle) {
            // The handle is emptied before the frame is destroyed. Destructors of the body's
            // locals may run Python code that comes back to this object, and it then finds
            // finished() true and cannot destroy the frame a second time.
            std::exchange(handle, {}).destroy();
            frame = nullptr;
        }
    }

    // The error that left the frame, as the Python error indicator.
    void raise_frame_error() {
        std::exception_ptr error = std::exchange(frame->error, nullptr);
        set_error_from_exception(error);
    }

    // Resumes the frame and runs it until it waits on the loop, yields, returns or fails.
    Step run(PyObject** out) {
        // Each turn resumes the body once and looks at why it stopped. An awaited iterator that
        // finishes without yielding makes the loop go round again, so a chain of awaits that are
        // ready at once runs to its end in one call, with no trip through the event loop.
        for (;;) {
            handle.resume();
            if (handle.done()) {
                if (frame->error) {
                    // The error and the result both live in the frame, so they are taken out
                    // before destroy() releases it.
                    raise_frame_error();
                    destroy();
                    return Step::Error;
                }
                *out = frame->result.is_valid() ? frame->result.release().ptr() : Py_NewRef(Py_None);
                destroy();
                return Step::Return;
            }
            if (frame->delegate == nullptr) {
                if (frame->has_yielded) {  // co_yield of an async generator
                    // The flag is cleared as the value is handed over. Left set, it would make a
                    // later stop of the body look like another co_yield.
                    frame->has_yielded = false;
                    *out = frame->yielded.release().ptr();
                    return Step::Produced;
                }
                // await_suspend failed: resume so that the co_await throws.
                continue;
            }
            // A new iterator must first be sent None, because nothing in it is waiting for a value
            // yet. If it yields, its value goes out to the loop and the body stays suspended until
            // a later step() finishes the await.
            if (step_delegate(nullptr, Py_None, out)) return Step::Yield;
        }
    }

    // Sends into (or throws into) the awaited iterator. True when it yielded to the loop;
    // false when the await finished and the frame must be resumed with its outcome.
    bool step_delegate(PyObject* exc, PyObject* value, PyObject** out) {
        PyObject* result = nullptr;
        PyObject* it = frame->delegate;
        if (exc != nullptr) {
            // An iterator need not have throw(). Without it the exception is set as if the
            // iterator had raised it, and it then takes the path of a throw() that failed: the
            // await ends and the body receives the exception at its co_await.
            PyObject* thrower = PyObject_GetAttrString(it, "throw");
            if (thrower == nullptr) {
                PyErr_Clear();
                PyErr_SetRaisedException(Py_NewRef(exc));
            } else {
                result = PyObject_CallOneArg(thrower, exc);
                Py_DECREF(thrower);
            }
            // A throw() that returns means that the iterator caught the exception and yielded
            // again, so the await goes on and the value belongs to the loop.
            if (result != nullptr) {
                *out = result;
                return true;
            }
            // A throw() called as a method reports a normal end through StopIteration, where
            // PyIter_Send below hands over the value directly. An iterator that catches the
            // exception and returns 7 thus makes the co_await give 7.
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                frame->sent = nb::steal(take_stop_iteration_value());
            } else {
                frame->failed.emplace();
            }
        } else {
            // PyIter_Send uses the iterator's am_send slot if it has one. When one C++ coroutine
            // awaits another, the inner result therefore arrives without a StopIteration being
            // made.
            switch (PyIter_Send(it, value, &result)) {
                case PYGEN_NEXT:
                    *out = result;
                    return true;
                case PYGEN_RETURN:
                    frame->sent = nb::steal(result);
                    break;
                case PYGEN_ERROR:
                    frame->failed.emplace();
                    break;
            }
        }
        // The delegate is dropped only when the await is over. Leaving it set would make run()
        // send into a finished iterator the next time the body stops.
        Py_CLEAR(frame->delegate);
        return false;
    }

    // One step of send(value) or throw(exc) from the loop.
    Step step(PyObject* value, PyObject* exc, PyObject** out) {
        // Code called by the body can reach its own coroutine object and send into it. Resuming a
        // C++ coroutine that is not suspended is undefined behaviour, so the attempt becomes a
        // ValueError first.
        if (running) {
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return Step::Error;
        }
        // A finished coroutine gives a thrown exception straight back to its caller, while sending
        // to it is a RuntimeError. Neither touches `frame`, which may already be null.
        if (finished()) {
            if (exc != nullptr) {
                PyErr_SetRaisedException(Py_NewRef(exc));
            } else {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            }
            return Step::Error;
        }
        const RunningFlag guard(running);

        if (!started) {
            started = true;
            if (exc != nullptr) {  // thrown in before it ran: the body never runs
                // The frame goes before the error is set, so that clean-up code run by its
                // destruction does not start with an exception pending.
                destroy();
                PyErr_SetRaisedException(Py_NewRef(exc));
                return Step::Error;
            }
            // Before its first resume the body has no co_await that could receive a value.
            // `started` is put back to false, so the coroutine can still be started properly with
            // None, and dropping it still warns that it was never awaited.
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                started = false;
                return Step::Error;
            }
            return run(out);
        }
        // A waiting frame is not resumed while its iterator keeps yielding: value or exception
        // goes to the iterator alone. Only when that finishes does run() below resume the body,
        // with the outcome left in `sent` or `failed`.
        if (frame->delegate != nullptr) {
            if (step_delegate(exc, value, out)) return Step::Yield;
        } else if (exc != nullptr) {
            // Suspended at a co_yield: the exception arrives there.
            PyErr_SetRaisedException(Py_NewRef(exc));
            // This moves the pending Python error into the frame, where the awaiter's await_resume
            // finds it and throws it inside the body.
            frame->failed.emplace();
        } else {
            frame->sent = nb::borrow(value);
        }
        return run(out);
    }

    // close(): GeneratorExit at the suspension point; clean-up runs; nothing more may be
    // awaited. Returns false with the error indicator set on failure.
    bool close(const char* ignored_message) {
        if (running) {
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return false;
        }
        if (finished()) return true;
        // No body code has run, so there is nothing to unwind: destroying the frame releases its
        // arguments and the close succeeds.
        if (!started) {
            destroy();
            return true;
        }
        const RunningFlag guard(running);
        // The awaited iterator is closed before the body sees anything, so clean-up runs from the
        // innermost await outwards. An iterator without close() is accepted. If its close() raises
        // something else, that error is thrown into the body in place of GeneratorExit.
        if (frame->delegate != nullptr) {
            PyObject* closed = PyObject_CallMethod(frame->delegate, "close", nullptr);
            if (closed == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
            }
            Py_XDECREF(closed);
            Py_CLEAR(frame->delegate);
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_GeneratorExit);
        } else {
            PyErr_SetNone(PyExc_GeneratorExit);
        }
        frame->failed.emplace();
        // One resume is all the body gets. It must run to its end from here, since close() has no
        // event loop to hand a new await to.
        handle.resume();
        if (handle.done()) {
            std::exception_ptr error = std::exchange(frame->error, nullptr);
            destroy();
            // A body that caught the exception and returned normally has closed properly, and its
            // return value goes away with the frame. A GeneratorExit or StopIteration that leaves
            // the body also counts as a proper end. Another error is the caller's to report.
            if (!error) return true;
            set_error_from_exception(error);
            if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                return true;
            }
            return false;
        }
        // It went on to await or yield: refuse, and end the frame (its destructors run).
        if (frame->delegate != nullptr) {
            // Closing the new awaitable ends it in order; a Python coroutine that was only just
            // created would otherwise warn that it was never awaited. An error from this close is
            // dropped, because the RuntimeError below is the one reported.
            PyObject* closed = PyObject_CallMethod(frame->delegate, "close", nullptr);
            if (closed == nullptr) PyErr_Clear();
            Py_XDECREF(closed);
        }
        destroy();
        PyErr_SetString(PyExc_RuntimeError, ignored_message);
        return false;
    }
};

// Awaiting a coroutine that is not the interpreter's own ends in a StopIteration, which
// `await` reads and drops at once. For that way out (the iterator slot) one is kept and reused
// while nothing else holds it; one that something kept is left to its holder and a new one
// made. send() and throw() always raise a new one: their caller is Python code that may keep it.
PyObject* spare_stop = nullptr;

// Returns a new reference to the spare carrying `value`, or null with no error set, which tells
// the caller to make a new exception. A count of 1 means that only spare_stop holds it. While the
// reference returned here is alive the count is 2, so a second coroutine that ends meanwhile
// cannot overwrite the value.
PyObject* reuse_stop_iteration(PyObject* value) {
    PyObject* exc = spare_stop;
    if (exc == nullptr || Py_REFCNT(exc) != 1) return nullptr;
    auto* stop = reinterpret_cast<PyStopIterationObject*>(exc);
    // A dict or notes mean that somebody attached something to the exception. Such an instance is
    // not reused, so that nothing attached to it shows up on a later one.
    if (stop->dict != nullptr || stop->notes != nullptr) return nullptr;
    PyObject* args = stop->args;
    // Tuples are immutable to everyone who can see them, so the one item is replaced in place only
    // while the exception is the sole owner of its args. Otherwise a new tuple is put in.
    if (args != nullptr && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 && Py_REFCNT(args) == 1) {
        Py_SETREF(PyTuple_GET_ITEM(args, 0), Py_NewRef(value));
    } else {
        args = PyTuple_Pack(1, value);
        if (args == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        Py_SETREF(stop->args, args);
    }
    // `value` is a field separate from args, and it is the one that `await` reads, so both must be
    // set. The fields cleared after it belong to the previous use and would otherwise show a false
    // history and keep old objects alive.
    Py_SETREF(stop->value, Py_NewRef(value));
    Py_CLEAR(stop->traceback);
    Py_CLEAR(stop->context);
    Py_CLEAR(stop->cause);
    stop->suppress_context = 0;
    return Py_NewRef(exc);
}

// Sets StopIteration(value) as the error indicator, the way generators return.
void set_stop_iteration(PyObject* value, bool reusable = false) {
    PyObject* exc = reusable ? reuse_stop_iteration(value) : nullptr;
    if (exc == nullptr) {
        // The instance is built here because PyErr_SetObject, given a class and a tuple, spreads
        // the tuple over the constructor's arguments. A coroutine that returns (1, 2) must end
        // with the value (1, 2), not with 1.
        exc = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (exc == nullptr) return;
        // The new exception becomes the spare for next time, and the previous one is left to
        // whoever still holds it.
        if (reusable) Py_XSETREF(spare_stop, Py_NewRef(exc));
    }
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
}

// ---- the coroutine type ----------------------------------------------------------------

struct CoroObject {
    // Python hands out raw memory for this struct, so the Driven in it is built with placement new
    // in new_coro_object and destroyed by hand in driven_dealloc.
    PyObject_HEAD Driven d;
    PyObject* weakrefs;
};

PyTypeObject* coro_type = nullptr;

// A coroutine that waits holds the awaitable, through which a cycle may run back to it (a task
// awaiting it, say): from then on the cycle collector tracks it. One that finishes without
// waiting never needs to be.
void track_while_waiting(PyObject* op) {
    // Called at each wait, while an object may be put on the collector's list only once. The test
    // makes repeated waits harmless.
    if (!PyObject_GC_IsTracked(op)) PyObject_GC_Track(op);
}

// The route taken by `await` and PyIter_Send. What the innermost awaitable yields passes unchanged
// through the am_send of each C++ coroutine above it up to the loop, and the value sent back
// travels down the same way. A null `arg` counts as None. The caller owns what is left in `out`.
PySendResult coro_am_send(PyObject* op, PyObject* arg, PyObject** out) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    PyObject* value = nullptr;
    switch (self->d.step(arg ? arg : Py_None, nullptr, &value)) {
        case Step::Yield:
            track_while_waiting(op);
            *out = value;
            return PYGEN_NEXT;
        case Step::Return:
            *out = value;
            return PYGEN_RETURN;
        case Step::Produced:  // a plain coroutine never co_yields
            Py_DECREF(value);
            PyErr_SetString(PyExc_RuntimeError, "coroutine yielded a value outside an async generator");
            *out = nullptr;
            return PYGEN_ERROR;
        case Step::Error:
            break;
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

// Turns the three answers of a send into the convention of an ordinary call. A yielded value is
// returned, a return value becomes a StopIteration and its reference is released, and an error is
// already set, so null is enough.
PyObject* coro_result_as_call(PySendResult rc, PyObject* value, bool reusable = false) {
    if (rc == PYGEN_NEXT) return value;
    if (rc == PYGEN_RETURN) {
        set_stop_iteration(value, reusable);
        Py_DECREF(value);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* op, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult rc = coro_am_send(op, arg, &value);
    return coro_result_as_call(rc, value);
}

// `await` (and next()) read an iterator's end without an error set as a return of None, so
// a coroutine that returns None ends without making a StopIteration at all.
PyObject* coro_iternext(PyObject* op) {
    PyObject* value = nullptr;
    const PySendResult rc = coro_am_send(op, Py_None, &value);
    if (rc == PYGEN_RETURN && value == Py_None) {
        Py_DECREF(value);
        return nullptr;
    }
    return coro_result_as_call(rc, value, true);
}

// throw(exc) or the legacy throw(type[, value[, tb]]).
PyObject* make_thrown(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    // Returns a new reference. An instance is used as it is, and further arguments are ignored.
    // throw(ValueError, "bad") builds ValueError("bad"), throw(ValueError) calls the class without
    // arguments, and throw(ValueError, err) with an exception instance err gives err itself.
    if (PyExceptionInstance_Check(typ)) return Py_NewRef(typ);
    if (PyExceptionClass_Check(typ)) {
        PyObject* val = nargs >= 2 ? args[1] : Py_None;
        if (PyExceptionInstance_Check(val)) return Py_NewRef(val);
        PyObject* exc = val == Py_None ? PyObject_CallNoArgs(typ) : PyObject_CallOneArg(typ, val);
        if (exc != nullptr && nargs == 3 && args[2] != Py_None) PyException_SetTraceback(exc, args[2]);
        return exc;
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

PyObject* coro_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = make_thrown(args, nargs);
    if (exc == nullptr) return nullptr;
    auto* self = reinterpret_cast<CoroObject*>(op);
    PyObject* value = nullptr;
    // The exception goes to the awaited iterator first if there is one, so a cancellation reaches
    // the innermost await before this body. For a coroutine that has not started, it comes
    // straight back out.
    Step s = self->d.step(Py_None, exc, &value);
    Py_DECREF(exc);
    switch (s) {
        case Step::Yield:
            track_while_waiting(op);
            return value;
        case Step::Return:
            set_stop_iteration(value);
            Py_DECREF(value);
            return nullptr;
        case Step::Produced:
            Py_DECREF(value);
            PyErr_SetString(PyExc_RuntimeError, "coroutine yielded a value outside an async generator");
            return nullptr;
        case Step::Error:
            return nullptr;
    }
    return nullptr;
}

PyObject* coro_close(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    if (!self->d.close("coroutine ignored GeneratorExit")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* op) {
    return Py_NewRef(op);
}

void coro_finalize(PyObject* op) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    if (self->d.finished()) return;
    // A finaliser can run while an unrelated exception is on its way through the interpreter. That
    // one is set aside here and restored at the end, so that neither the warning nor the body's
    // clean-up replaces it.
    PyObject* saved = PyErr_GetRaisedException();
    if (!self->d.started) {
        // Named as __qualname__ reads: the qualified name, else the plain name.
        PyObject* shown = self->d.qualname ? self->d.qualname : self->d.name ? self->d.name : Py_None;
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", shown);
        // A warning filter can turn the warning into an exception. A finaliser has no caller to
        // raise it to, so it is reported as unraisable.
        if (PyErr_Occurred()) PyErr_WriteUnraisable(op);
        self->d.destroy();
    } else if (!self->d.close("coroutine ignored GeneratorExit")) {
        PyErr_WriteUnraisable(op);
    }
    PyErr_SetRaisedException(saved);
}

// Coroutine objects are made and dropped once per call: a few dead ones are kept for reuse.
// Only objects whose finaliser never ran are kept (a reused one must be finalisable again).
constexpr int kSpareCoroutines = 32;
CoroObject* spare_coroutines[kSpareCoroutines];
// The first so many entries of spare_coroutines are in use, as a stack. They are dead objects
// whose memory was not given back, with their collector header still in front.
int spare_coroutine_count = 0;

// True means that the memory now belongs to the spares and must not be freed. The interpreter runs
// the finaliser of a collected object only once, so reusing one already marked as finalised would
// silently lose the warning about a coroutine that was never awaited.
bool keep_coroutine_memory(PyObject* op) {
    if (spare_coroutine_count == kSpareCoroutines || PyObject_GC_IsFinalized(op)) return false;
    spare_coroutines[spare_coroutine_count++] = reinterpret_cast<CoroObject*>(op);
    return true;
}

// The Python side of objects that own a driven frame (coroutines, async generators).
template <typename Object>
void driven_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<Object*>(op);
    // The object leaves the collector's list before it is taken apart, so that a collection
    // started by the clean-up does not visit it half destroyed. Calling this is also fine for a
    // coroutine that never waited and so was never tracked.
    PyObject_GC_UnTrack(op);
    // A finished frame has nothing to close: the common path skips the finaliser.
    if (!self->d.finished() && PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
    // Weak references are cleared while the object is still whole, ahead of destroying the frame,
    // which may run other code.
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(op);
    self->d.destroy();
    Py_CLEAR(self->d.name);
    Py_CLEAR(self->d.qualname);
    self->d.~Driven();
    // The type is read before the memory is given away. An instance of a heap type owns a
    // reference to its type, released here on both ways out; for a reused object PyObject_Init
    // takes a new one.
    PyTypeObject* type = Py_TYPE(op);
    if constexpr (std::is_same_v<Object, CoroObject>) {
        if (keep_coroutine_memory(op)) {
            Py_DECREF(type);
            return;
        }
    }
    type->tp_free(op);
    Py_DECREF(type);
}

template <typename Object>
int driven_traverse(PyObject* op, visitproc visit, void* arg) {
    // The frame pointer is null once the frame is destroyed, hence the test. The awaited iterator
    // is reported because the frame owns a reference to it, and a task waiting on this object is
    // often reachable through it.
    auto* self = reinterpret_cast<Object*>(op);
    Py_VISIT(Py_TYPE(op));
    if (self->d.frame != nullptr) Py_VISIT(self->d.frame->delegate);
    return 0;
}

template <typename Object>
PyObject* driven_get_name(PyObject* op, void*) {
    auto* self = reinterpret_cast<Object*>(op);
    return Py_NewRef(self->d.name ? self->d.name : Py_None);
}

template <typename Object>
PyObject* driven_get_qualname(PyObject* op, void*) {
    auto* self = reinterpret_cast<Object*>(op);
    PyObject* q = self->d.qualname ? self->d.qualname : self->d.name;
    return Py_NewRef(q ? q : Py_None);
}

template <typename Object>
PyObject* driven_get_running(PyObject* op, void*) {
    return PyBool_FromLong(reinterpret_cast<Object*>(op)->d.running);
}

PyObject* coro_get_await(PyObject* op, void*) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    // Gives the iterator being driven, or None when the frame is not waiting. Tools that print the
    // stack of a waiting task follow this attribute from one coroutine to the next.
    PyObject* d = self->d.frame ? self->d.frame->delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);
}
// A C++ body has no Python frame, code object or origin. The attributes exist and answer None, so
// that code which inspects coroutines does not fail with an AttributeError.
PyObject* coro_get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* coro_get_suspended(PyObject* op, void*) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    // An unstarted coroutine is not suspended, and neither is one whose body is running at the
    // moment it is asked.
    return PyBool_FromLong(self->d.started && !self->d.finished() && !self->d.running);
}

PyObject* coro_repr(PyObject* op) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    PyObject* q = self->d.qualname ? self->d.qualname : self->d.name;
    if (q == nullptr) return PyUnicode_FromFormat("<coroutine object at %p>", op);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", q, op);
}

// throw() takes an argument array and a count, which is not the signature of PyCFunction. The cast
// goes through void (*)() to keep compilers from warning, and METH_FASTCALL tells the interpreter
// how to call it, so flag and signature must change together.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> the next value the coroutine yields, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(exc) -> raise exc at the point where the coroutine waits."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"__name__", driven_get_name<CoroObject>, nullptr, nullptr, nullptr},
                             {"__qualname__", driven_get_qualname<CoroObject>, nullptr, nullptr, nullptr},
                             {"cr_running", driven_get_running<CoroObject>, nullptr, nullptr, nullptr},
                             {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
                             {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
                             {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
                             {"cr_origin", coro_get_none, nullptr, nullptr, nullptr},
                             {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// With this member name the type machinery learns where instances keep their list of weak
// references. It must point at the field that new_coro_object sets to null and driven_dealloc
// clears.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// `await` asks am_await for an iterator, gets the object itself, and then drives it through
// am_send. tp_iternext must be present too: without it the object would not pass as an iterator
// and the await would be refused.
PyType_Slot coro_slots[] = {{Py_am_send, reinterpret_cast<void*>(coro_am_send)},
                            {Py_am_await, reinterpret_cast<void*>(coro_await)},
                            {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                            {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
                            {Py_tp_methods, coro_methods},
                            {Py_tp_getset, coro_getset},
                            {Py_tp_members, coro_members},
                            {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
                            {Py_tp_dealloc, reinterpret_cast<void*>(driven_dealloc<CoroObject>)},
                            {Py_tp_traverse, reinterpret_cast<void*>(driven_traverse<CoroObject>)},
                            {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
                            {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
                            {0, nullptr}};

PyType_Spec coro_spec = {"velkor.coroutine", sizeof(CoroObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, coro_slots};

CoroObject* new_coro_object() {
    CoroObject* self = nullptr;
    if (spare_coroutine_count > 0) {
        self = spare_coroutines[--spare_coroutine_count];
        // Reused memory needs just its object header set again: a count of 1, the type, and a
        // reference to that type. The fields are built afresh below for both sources, so nothing
        // of the former coroutine is left.
        PyObject_Init(reinterpret_cast<PyObject*>(self), coro_type);
    } else {
        self = PyObject_GC_New(CoroObject, coro_type);
    }
    if (self == nullptr) throw nb::python_error();
    new (&self->d) Driven();
    self->weakrefs = nullptr;
    // Not tracked by the cycle collector yet: until it waits on an awaitable it refers to
    // nothing the collector could find a cycle through (see track_while_waiting).
    return self;
}

// ---- async generators ------------------------------------------------------------------

struct AsyncGenObject {
    // Shares Driven with the coroutine type, but the frame is not driven by sending to this
    // object. asend() and its relatives make AgenStep objects, and these step the frame when they
    // are awaited.
    PyObject_HEAD Driven d;
    PyObject* weakrefs;
    // Set when an aclose() finds the generator unstarted or finished. A later __anext__() then
    // ends in StopAsyncIteration.
    bool closed;
};

PyTypeObject* agen_type = nullptr;
PyTypeObject* agen_step_type = nullptr;

enum class AgenMode { Send, Throw, Close };

// The awaitable that __anext__, asend, athrow and aclose return.
struct AgenStep {
    // A strong reference, so the generator outlives a step that is still being awaited even if the
    // caller has dropped it.
    PyObject_HEAD AsyncGenObject* gen;
    // Null for a Close step, which makes its own GeneratorExit when it begins.
    PyObject* value;  // the value to send or the exception to throw
    AgenMode mode;
    // False until the first send, which performs the operation chosen by `mode`. Later sends
    // merely pass the loop's answers on to whatever the body awaits.
    bool begun;
    bool done;
};

PySendResult agen_step_am_send(PyObject* op, PyObject* arg, PyObject** out) {
    auto* self = reinterpret_cast<AgenStep*>(op);
    *out = nullptr;
    // A step is good for one await. For `async for`, a wait inside the body goes to the loop as
    // PYGEN_NEXT, a co_yield of 5 ends this await with the result 5, and the end of the body
    // raises StopAsyncIteration. The next item needs a new step.
    if (self->done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    Driven& d = self->gen->d;
    PyObject* result = nullptr;
    Step s;
    if (!self->begun) {
        // The `arg` of this first send is not looked at: what reaches the generator was fixed when
        // the step was made.
        self->begun = true;
        if (self->mode == AgenMode::Close) {
            // The body has nothing to unwind, so aclose() completes at once without waiting on the
            // loop.
            if (d.finished() || !d.started) {
                self->gen->closed = true;
                d.destroy();
                self->done = true;
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            // The exit is thrown in through an ordinary step, not through Driven::close, so
            // clean-up in the body may itself await. Those waits reach the loop as PYGEN_NEXT and
            // come back through later sends on this same step.
            PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
            if (exit == nullptr) return PYGEN_ERROR;
            s = d.step(Py_None, exit, &result);
            Py_DECREF(exit);
        } else if (d.finished() || self->gen->closed) {
            self->done = true;
            // athrow() on an ended generator gives the exception back to the caller, while the
            // sending modes report the end of iteration.
            if (self->mode == AgenMode::Throw) {
                PyErr_SetRaisedException(Py_NewRef(self->value));
            } else {
                PyErr_SetNone(PyExc_StopAsyncIteration);
            }
            return PYGEN_ERROR;
        } else if (self->mode == AgenMode::Throw) {
            s = d.step(Py_None, self->value, &result);
        } else {
            // asend(5) as the very first operation gets the TypeError from Driven::step. This step
            // is then spent, but the generator is still unstarted and a later __anext__() can
            // start it.
            s = d.step(self->value ? self->value : Py_None, nullptr, &result);
        }
    } else {
        s = d.step(arg ? arg : Py_None, nullptr, &result);
    }
    switch (s) {
        case Step::Yield:
            *out = result;
            return PYGEN_NEXT;
        case Step::Produced:
            self->done = true;
            // A body that answers GeneratorExit with another co_yield has refused to close. The
            // value is dropped and the frame destroyed, so the generator is over in spite of the
            // error.
            if (self->mode == AgenMode::Close) {
                Py_DECREF(result);
                d.destroy();
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            *out = result;
            return PYGEN_RETURN;
        case Step::Return:
            self->done = true;
            Py_DECREF(result);
            if (self->mode == AgenMode::Close) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            // The end of an async generator is told by StopAsyncIteration, which is what stops an
            // `async for`. The frame's own result has no meaning here and was released above.
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        case Step::Error:
            self->done = true;
            // When closing, these two exceptions leaving the body mean that it unwound as asked,
            // so aclose() gives None. Another exception reaches the awaiter.
            if (self->mode == AgenMode::Close && (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
                                                  PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
                PyErr_Clear();
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            return PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

PyObject* agen_step_send(PyObject* op, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult rc = agen_step_am_send(op, arg, &value);
    return coro_result_as_call(rc, value);
}
PyObject* agen_step_next(PyObject* op) {
    PyObject* value = nullptr;
    const PySendResult rc = agen_step_am_send(op, Py_None, &value);
    if (rc == PYGEN_RETURN && value == Py_None) {  // as for coroutines: no StopIteration needed
        Py_DECREF(value);
        return nullptr;
    }
    return coro_result_as_call(rc, value, true);
}

PyObject* agen_step_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<AgenStep*>(op);
    PyObject* exc = make_thrown(args, nargs);
    if (exc == nullptr) return nullptr;
    if (!self->begun || self->done) {
        // Nothing started yet: the exception goes to the generator as athrow would.
        self->done = true;
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyObject* result = nullptr;
    // The way a cancelled task reaches the body: the exception goes down to the iterator that the
    // body awaits, or to the co_await if that iterator has ended.
    Step s = self->gen->d.step(Py_None, exc, &result);
    Py_DECREF(exc);
    switch (s) {
        case Step::Yield:
            return result;
        // The body caught the exception and went on to its next co_yield. That finishes this
        // await, so the value leaves as the StopIteration that a throw() caller expects.
        case Step::Produced:
            self->done = true;
            set_stop_iteration(result);
            Py_DECREF(result);
            return nullptr;
        case Step::Return:
            self->done = true;
            Py_DECREF(result);
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return nullptr;
        case Step::Error:
            self->done = true;
            return nullptr;
    }
    return nullptr;
}

PyObject* agen_step_close(PyObject* op, PyObject*) {
    // Marks this step as spent, so that awaiting it again is refused. The generator keeps its
    // state and can be stepped by another one.
    reinterpret_cast<AgenStep*>(op)->done = true;
    Py_RETURN_NONE;
}

void agen_step_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<AgenStep*>(op);
    PyObject_GC_UnTrack(op);
    // This may be the last reference to the generator, in which case its finaliser runs from here.
    Py_CLEAR(self->gen);
    Py_CLEAR(self->value);
    PyTypeObject* type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

int agen_step_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AgenStep*>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<PyObject*>(self->gen));
    Py_VISIT(self->value);
    return 0;
}

PyMethodDef agen_step_methods[] = {
    {"send", agen_step_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agen_step_throw)), METH_FASTCALL,
     nullptr},
    {"close", agen_step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot agen_step_slots[] = {{Py_am_send, reinterpret_cast<void*>(agen_step_am_send)},
                                 {Py_am_await, reinterpret_cast<void*>(coro_await)},
                                 {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                                 {Py_tp_iternext, reinterpret_cast<void*>(agen_step_next)},
                                 {Py_tp_methods, agen_step_methods},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(agen_step_dealloc)},
                                 {Py_tp_traverse, reinterpret_cast<void*>(agen_step_traverse)},
                                 {0, nullptr}};

PyType_Spec agen_step_spec = {"velkor.async_generator_step", sizeof(AgenStep), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                              agen_step_slots};

PyObject* new_agen_step(PyObject* gen, PyObject* value, AgenMode mode) {
    auto* self = PyObject_GC_New(AgenStep, agen_step_type);
    if (self == nullptr) return nullptr;
    self->gen = reinterpret_cast<AsyncGenObject*>(Py_NewRef(gen));
    self->value = Py_XNewRef(value);
    self->mode = mode;
    self->begun = false;
    self->done = false;
    // Tracking comes last because the collector may call agen_step_traverse from then on, and it
    // reads `gen` and `value`.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

PyObject* agen_anext(PyObject* op) {
    return new_agen_step(op, Py_None, AgenMode::Send);
}
PyObject* agen_asend(PyObject* op, PyObject* value) {
    return new_agen_step(op, value, AgenMode::Send);
}
PyObject* agen_athrow(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    // The arguments are checked when athrow() is called, so a bad one fails there and not at the
    // await. The step takes its own reference to the exception, and the local one is released even
    // if no step could be made.
    PyObject* exc = make_thrown(args, nargs);
    if (exc == nullptr) return nullptr;
    PyObject* step = new_agen_step(op, exc, AgenMode::Throw);
    Py_DECREF(exc);
    return step;
}
PyObject* agen_aclose(PyObject* op, PyObject*) {
    return new_agen_step(op, nullptr, AgenMode::Close);
}

void agen_finalize(PyObject* op) {
    auto* self = reinterpret_cast<AsyncGenObject*>(op);
    if (self->d.finished()) return;
    PyObject* saved = PyErr_GetRaisedException();
    // There is no loop to wait on here, so a body whose clean-up awaits is refused and the
    // RuntimeError reported as unraisable. A generator that never started is simply destroyed,
    // without the warning that a coroutine gives.
    if (!self->d.close("async generator ignored GeneratorExit")) PyErr_WriteUnraisable(op);
    PyErr_SetRaisedException(saved);
}

PyMethodDef agen_methods[] = {
    {"asend", agen_asend, METH_O, "asend(value) -> awaitable of the next yielded value."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agen_athrow)), METH_FASTCALL,
     "athrow(exc) -> raise exc inside the generator."},
    {"aclose", agen_aclose, METH_NOARGS, "aclose() -> awaitable that closes the generator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef agen_getset[] = {{"__name__", driven_get_name<AsyncGenObject>, nullptr, nullptr, nullptr},
                             {"__qualname__", driven_get_qualname<AsyncGenObject>, nullptr, nullptr, nullptr},
                             {"ag_running", driven_get_running<AsyncGenObject>, nullptr, nullptr, nullptr},
                             {"ag_frame", coro_get_none, nullptr, nullptr, nullptr},
                             {"ag_code", coro_get_none, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef agen_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(AsyncGenObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// There is no am_send or am_await: the generator itself cannot be awaited, only the steps that
// am_anext and the methods return.
PyType_Slot agen_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
                            {Py_am_anext, reinterpret_cast<void*>(agen_anext)},
                            {Py_tp_methods, agen_methods},
                            {Py_tp_getset, agen_getset},
                            {Py_tp_members, agen_members},
                            {Py_tp_finalize, reinterpret_cast<void*>(agen_finalize)},
                            {Py_tp_dealloc, reinterpret_cast<void*>(driven_dealloc<AsyncGenObject>)},
                            {Py_tp_traverse, reinterpret_cast<void*>(driven_traverse<AsyncGenObject>)},
                            {Py_tp_doc, const_cast<char*>("An async generator implemented in C++.")},
                            {0, nullptr}};

PyType_Spec agen_spec = {"velkor.async_generator", sizeof(AsyncGenObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, agen_slots};

// ---- coroutine functions ---------------------------------------------------------------

// Wraps a callable: calling it names the coroutine it returns; `__get__` binds it like a
// Python function (so `inspect.ismethod` and `iscoroutinefunction` see through it).
// The names are read from the wrapped function once, when it is marked, and kept here (as a
// Python function keeps its own); every coroutine a call makes shares them.
struct CoroFunction {
    PyObject_HEAD PyObject* fn;
    // The instance attributes, among them the marker that inspect looks for.
    PyObject* dict;
    // The interpreter finds this entry through __vectorcalloffset__ and calls it directly, so it
    // must be set before the object can be called.
    vectorcallfunc vectorcall;
    vectorcallfunc fn_vectorcall;  // the wrapped function's own entry, when it has one
    PyObject* name;
    PyObject* qualname;
    detail::Positional positional;  // the C++ function itself, for plain positional calls
};

PyTypeObject* corofn_type = nullptr;

// A call may return anything, so only the two types made here are named. Names already present
// stay: a result that was named by another wrapper keeps the first name it got. The strings are
// shared, not copied.
void name_coroutine(PyObject* result, const CoroFunction* fn) {
    if (result == nullptr) return;
    Driven* d = nullptr;
    if (Py_IS_TYPE(result, coro_type)) d = &reinterpret_cast<CoroObject*>(result)->d;
    if (Py_IS_TYPE(result, agen_type)) d = &reinterpret_cast<AsyncGenObject*>(result)->d;
    if (d == nullptr || d->name != nullptr) return;
    d->name = Py_XNewRef(fn->name);
    d->qualname = Py_XNewRef(fn->qualname);
}

// None goes through nanobind, which refuses it for a parameter declared without `.none()`.
bool no_none(PyObject* const* args, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (args[i] == Py_None) return false;
    }
    return true;
}

PyObject* corofn_vectorcall(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<CoroFunction*>(op);
    // The short way needs plain positional arguments in exactly the right number. With nargs 2,
    // f(a, b) takes it, while f(a), f(a, b=1) and f(a, None) go through the wrapped function.
    // PyVectorcall_NARGS removes the flag bit that callers may set in nargsf.
    if (self->positional.entry != nullptr && kwnames == nullptr &&
        static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)) == self->positional.nargs &&
        no_none(args, self->positional.nargs)) {
        PyObject* result = self->positional.entry(self->positional.target, args);
        name_coroutine(result, self);
        return result;
    }
    PyObject* result = self->fn_vectorcall != nullptr ? self->fn_vectorcall(self->fn, args, nargsf, kwnames)
                                                      : PyObject_Vectorcall(self->fn, args, nargsf, kwnames);
    name_coroutine(result, self);
    return result;
}

PyObject* corofn_descr_get(PyObject* op, PyObject* obj, PyObject*) {
    // Access through the class gives the function itself. Access through an instance gives a bound
    // method, which puts the instance first among the arguments, where it counts towards
    // positional.nargs.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(op);
    return PyMethod_New(op, obj);
}

PyObject* corofn_getattro(PyObject* op, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(op, name);
    // Attributes of this object win, and the wrapped function is asked only for what is missing
    // here. An error other than AttributeError is passed on, not hidden by the second lookup.
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<CoroFunction*>(op)->fn, name);
}

PyObject* corofn_repr(PyObject* op) {
    PyObject* q = PyObject_GetAttrString(op, "__qualname__");
    if (q == nullptr) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<coroutine function at %p>", op);
    }
    PyObject* r = PyUnicode_FromFormat("<coroutine function %S>", q);
    Py_DECREF(q);
    return r;
}

void corofn_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<CoroFunction*>(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(self->fn);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject* type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

int corofn_traverse(PyObject* op, visitproc visit, void* arg) {
    // The two names are strings, so they are neither visited here nor cleared in corofn_clear;
    // corofn_dealloc releases them.
    auto* self = reinterpret_cast<CoroFunction*>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->fn);
    Py_VISIT(self->dict);
    return 0;
}

int corofn_clear(PyObject* op) {
    auto* self = reinterpret_cast<CoroFunction*>(op);
    // Both entries lead into the wrapped function and are good only as long as it lives, so they
    // are dropped before the reference to it.
    self->fn_vectorcall = nullptr;
    self->positional = {};
    Py_CLEAR(self->fn);
    Py_CLEAR(self->dict);
    return 0;
}

PyObject* corofn_get_name(PyObject* op, void*) {
    PyObject* name = reinterpret_cast<CoroFunction*>(op)->name;
    // The AttributeError raised here makes corofn_getattro look the name up on the wrapped
    // function instead.
    if (name == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__name__");
        return nullptr;
    }
    return Py_NewRef(name);
}

PyObject* corofn_get_qualname(PyObject* op, void*) {
    PyObject* qualname = reinterpret_cast<CoroFunction*>(op)->qualname;
    if (qualname == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__qualname__");
        return nullptr;
    }
    return Py_NewRef(qualname);
}

// Set as on a Python function: a string only, and never deleted.
int set_name_field(PyObject*& field, PyObject* value, const char* what) {
    // Deleting an attribute arrives as a null value, so the one test covers both refusals.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The new string is stored before the old one is released. Coroutines made earlier hold their
    // own reference and keep the name they started with.
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

int corofn_set_name(PyObject* op, PyObject* value, void*) {
    return set_name_field(reinterpret_cast<CoroFunction*>(op)->name, value, "__name__");
}

int corofn_set_qualname(PyObject* op, PyObject* value, void*) {
    return set_name_field(reinterpret_cast<CoroFunction*>(op)->qualname, value, "__qualname__");
}

PyObject* corofn_get_doc(PyObject* op, void*) {
    PyObject* doc = PyObject_GetAttrString(reinterpret_cast<CoroFunction*>(op)->fn, "__doc__");
    if (doc == nullptr) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return doc;
}

PyObject* corofn_get_wrapped(PyObject* op, void*) {
    return Py_NewRef(reinterpret_cast<CoroFunction*>(op)->fn);
}

// The offsets tell the type machinery where the instance dict and the call entry are, and must
// follow the struct if its fields move.
PyMemberDef corofn_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(CoroFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CoroFunction, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef corofn_getset[] = {
    {"__name__", corofn_get_name, corofn_set_name, nullptr, nullptr},
    {"__qualname__", corofn_get_qualname, corofn_set_qualname, nullptr, nullptr},
    {"__doc__", corofn_get_doc, nullptr, nullptr, nullptr},
    {"__wrapped_cpp__", corofn_get_wrapped, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyVectorcall_Call as tp_call sends calls that arrive with a tuple and a dict through
// corofn_vectorcall too, so both ways of calling name their coroutine.
PyType_Slot corofn_slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                              {Py_tp_descr_get, reinterpret_cast<void*>(corofn_descr_get)},
                              {Py_tp_getattro, reinterpret_cast<void*>(corofn_getattro)},
                              {Py_tp_repr, reinterpret_cast<void*>(corofn_repr)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(corofn_dealloc)},
                              {Py_tp_traverse, reinterpret_cast<void*>(corofn_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(corofn_clear)},
                              {Py_tp_members, corofn_members},
                              {Py_tp_getset, corofn_getset},
                              {0, nullptr}};

// The METHOD_DESCRIPTOR flag lets the interpreter call obj.f(x) as f(obj, x) without building a
// bound method. That is correct only while corofn_descr_get does no more than put the instance
// first.
PyType_Spec corofn_spec = {"velkor.coroutine_function", sizeof(CoroFunction), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                               Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                           corofn_slots};

PyTypeObject* make_type(PyType_Spec* spec) {
    PyObject* type = PyType_FromSpec(spec);
    if (type == nullptr) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

namespace detail {

void init_coroutine_types() {
    // Each function that makes one of these objects calls this first, and the types are built on
    // the first call. coro_type serves as the sign that this has been done.
    if (coro_type != nullptr) return;
    coro_type = make_type(&coro_spec);
    agen_type = make_type(&agen_spec);
    agen_step_type = make_type(&agen_step_spec);
    corofn_type = make_type(&corofn_spec);
    nb::handle abc = vk::import("collections.abc");
    // Registration makes isinstance checks against the abstract classes succeed, and asyncio
    // relies on them to accept a coroutine that is not the interpreter's own.
    abc.attr("Coroutine").attr("register")(nb::handle(reinterpret_cast<PyObject*>(coro_type)));
    abc.attr("AsyncGenerator").attr("register")(nb::handle(reinterpret_cast<PyObject*>(agen_type)));
}

// The returned object takes over the frame and destroys it when it finishes or is dropped. It has
// no names yet; name_coroutine fills them in if the call came through a marked function.
nb::object wrap_coroutine(std::coroutine_handle<> handle, FrameBase* frame) {
    init_coroutine_types();
    CoroObject* self = new_coro_object();
    self->d.handle = handle;
    self->d.frame = frame;
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

nb::object wrap_async_generator(std::coroutine_handle<> handle, FrameBase* frame) {
    init_coroutine_types();
    auto* self = PyObject_GC_New(AsyncGenObject, agen_type);
    if (self == nullptr) {
        // The caller has already given the frame away, so it is destroyed here when there is no
        // object to own it.
        handle.destroy();
        throw nb::python_error();
    }
    new (&self->d) Driven();
    self->d.handle = handle;
    self->d.frame = frame;
    self->weakrefs = nullptr;
    self->closed = false;
    // Tracked from the start, unlike a coroutine, which waits until its first suspension on an
    // awaitable.
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace detail

void detail::set_positional(nb::handle coroutine_function, const Positional& fast) noexcept {
    // An object that is not a marked function is left alone without an error, so the shortcut must
    // be set after mark_coroutine_function() and on its result.
    if (corofn_type != nullptr && Py_IS_TYPE(coroutine_function.ptr(), corofn_type)) {
        reinterpret_cast<CoroFunction*>(coroutine_function.ptr())->positional = fast;
    }
}

bool is_cpp_coroutine(nb::handle obj) noexcept {
    // Works before the types exist, when nothing can be a C++ coroutine yet and the answer is
    // false.
    return coro_type != nullptr && Py_IS_TYPE(obj.ptr(), coro_type);
}

nb::object mark_coroutine_function(nb::object fn) {
    detail::init_coroutine_types();
    auto* self = PyObject_GC_New(CoroFunction, corofn_type);
    if (self == nullptr) throw nb::python_error();
    // The wrapper takes over the caller's reference, which is why the code below works with
    // self->fn and not with `fn`.
    self->fn = fn.release().ptr();
    self->dict = PyDict_New();
    self->vectorcall = corofn_vectorcall;
    // Null when the wrapped callable has no vectorcall entry; corofn_vectorcall then falls back to
    // PyObject_Vectorcall.
    self->fn_vectorcall = PyVectorcall_Function(self->fn);
    self->name = nullptr;
    self->qualname = nullptr;
    self->positional = {};
    PyObject_GC_Track(self);
    // From here on `wrapped` owns the object, so an exception in the lookups below releases it.
    // The fields were all set before that, as traversal and deallocation read them.
    nb::object wrapped = nb::steal(reinterpret_cast<PyObject*>(self));
    nb::handle inner(self->fn);
    for (auto [key, field] :
         {std::pair{"__name__", &self->name}, std::pair{"__qualname__", &self->qualname}}) {
        if (nb::hasattr(inner, key)) {
            nb::object value = nb::getattr(inner, key);
            // A name that is absent or not a string leaves the field null, and reading it then
            // falls through to the wrapped function.
            if (PyUnicode_Check(value.ptr())) *field = value.release().ptr();
        }
    }
    nb::dict attrs = nb::borrow<nb::dict>(self->dict);
    // The module must be in the instance's own dict. The type has a __module__ as well, and the
    // generic lookup would find that one before corofn_getattro could ask the wrapped function.
    if (nb::hasattr(inner, "__module__")) attrs["__module__"] = nb::getattr(inner, "__module__");
    // inspect.iscoroutinefunction compares this attribute with its own marker object, so the very
    // same object must be stored.
    attrs["_is_coroutine_marker"] = vk::import("inspect").attr("_is_coroutine_mark");
    return wrapped;
}

}  // namespace vk
