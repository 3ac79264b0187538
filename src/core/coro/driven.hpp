// What the C++ coroutine, async generator and coroutine function types share: the driver
// that runs a frame for the event loop, and the Python objects that own a driven frame.
// Internal to the runtime (src/core/coro/).
#pragma once

#include <Python.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "vk/coro.hpp"
#include "vk/error.hpp"

namespace vk::detail {
// Makes the coroutine types, once (coroutine_function.cpp).
void init_coroutine_types();

}  // namespace vk::detail

namespace vk::driven {

using detail::FrameBase;

// The value a StopIteration carries (the error indicator must hold one).
PyObject* take_stop_iteration_value();

enum class Step { Yield, Return, Error, Produced };

// Marks a frame as running for the length of a scope (re-entry is refused while it is set).
struct RunningFlag {
    bool& flag;
    explicit RunningFlag(bool& f) : flag(f) { flag = true; }
    ~RunningFlag() { flag = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
};

struct Driven {
    std::coroutine_handle<> handle;
    FrameBase* frame = nullptr;
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;
    bool started = false;
    bool running = false;

    bool finished() const { return !handle || handle.done(); }

    void destroy() {
        if (handle) {
            std::exchange(handle, {}).destroy();
            frame = nullptr;
        }
    }

    // The error that left the frame, as the Python error indicator.
    [[gnu::cold, gnu::noinline]] void raise_frame_error() {
        std::exception_ptr error = std::exchange(frame->error, nullptr);
        set_error_from_exception(error);
    }

    // A frame suspended with no awaitable of its own: at an async generator's co_yield, or for a
    // turn of the loop (vk::sleep(0)); false when neither (nothing to wait for). Out of run's
    // way, which an await takes far more often: a larger run is not inlined into the slots.
    [[gnu::noinline]] bool suspended_without_await(PyObject** out, Step* outcome) {
        if (frame->has_yielded) {
            frame->has_yielded = false;
            *out = frame->yielded.release().ptr();
            *outcome = Step::Produced;
            return true;
        }
        if (frame->turning) {  // a bare yield to the loop
            frame->turning = false;
            *out = Py_NewRef(Py_None);
            *outcome = Step::Yield;
            return true;
        }
        return false;
    }

    // Resumes the frame and runs it until it waits on the loop, yields, returns or fails.
    Step run(PyObject** out) {
        for (;;) {
            handle.resume();
            if (handle.done()) {
                if (frame->error) {
                    raise_frame_error();
                    destroy();
                    return Step::Error;
                }
                *out = frame->result.is_valid() ? frame->result.release().ptr() : Py_NewRef(Py_None);
                destroy();
                return Step::Return;
            }
            if (frame->delegate == nullptr) [[unlikely]] {
                Step outcome;
                if (suspended_without_await(out, &outcome)) return outcome;
                continue;  // suspended for nothing: it runs on
            }
            // An await that waits: its first step already ran and yielded this (await_suspend).
            *out = frame->sent.release().ptr();
            return Step::Yield;
        }
    }

    // Sends into (or throws into) the awaited iterator. True when it yielded to the loop;
    // false when the await finished and the frame must be resumed with its outcome.
    bool step_delegate(PyObject* exc, PyObject* value, PyObject** out) {
        if (exc != nullptr) [[unlikely]]
            return throw_into_delegate(exc, out);
        PyObject* result = nullptr;
        switch (detail::send_into(frame->delegate, value, &result)) {
            case PYGEN_NEXT:
                *out = result;
                return true;
            case PYGEN_RETURN:
                frame->sent = nb::steal(result);
                break;
            case PYGEN_ERROR:
                detail::keep_failure(frame);
                break;
        }
        Py_CLEAR(frame->delegate);
        return false;
    }

    // throw(exc) into the awaited iterator: through its own throw(), or raised at the await
    // when it has none.
    [[gnu::cold, gnu::noinline]] bool throw_into_delegate(PyObject* exc, PyObject** out) {
        PyObject* result = nullptr;
        PyObject* thrower = PyObject_GetAttrString(frame->delegate, "throw");
        if (thrower == nullptr) {
            PyErr_Clear();
            PyErr_SetRaisedException(Py_NewRef(exc));
        } else {
            result = PyObject_CallOneArg(thrower, exc);
            Py_DECREF(thrower);
        }
        if (result != nullptr) {
            *out = result;
            return true;
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            frame->sent = nb::steal(take_stop_iteration_value());
        } else {
            detail::keep_failure(frame);
        }
        Py_CLEAR(frame->delegate);
        return false;
    }

    // A step asked of a frame that cannot take one: running, finished, or not started and sent
    // a value or an exception. Kept out of the way of the steps that run.
    [[gnu::cold, gnu::noinline]] Step refuse_step(PyObject* exc) {
        if (running) {
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        } else if (!finished() && !started && exc == nullptr) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        } else if (exc != nullptr) {
            if (!finished()) {  // thrown in before it ran: the body never runs
                started = true;
                destroy();
            }
            PyErr_SetRaisedException(Py_NewRef(exc));
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return Step::Error;
    }

    // One step of send(value) or throw(exc) from the loop.
    Step step(PyObject* value, PyObject* exc, PyObject** out) {
        if (running || finished() || (!started && (exc != nullptr || value != Py_None))) [[unlikely]]
            return refuse_step(exc);
        const RunningFlag guard(running);

        if (!started) {
            started = true;
            return run(out);
        }
        if (frame->delegate != nullptr) {
            if (step_delegate(exc, value, out)) return Step::Yield;
        } else if (exc != nullptr) {
            // Suspended at a co_yield or a turn of the loop: the exception arrives there.
            PyErr_SetRaisedException(Py_NewRef(exc));
            detail::keep_failure(frame);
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
        if (!started) {
            destroy();
            return true;
        }
        const RunningFlag guard(running);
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
        detail::keep_failure(frame);
        handle.resume();
        if (handle.done()) {
            std::exception_ptr error = std::exchange(frame->error, nullptr);
            destroy();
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
            PyObject* closed = PyObject_CallMethod(frame->delegate, "close", nullptr);
            if (closed == nullptr) PyErr_Clear();
            Py_XDECREF(closed);
        }
        destroy();
        PyErr_SetString(PyExc_RuntimeError, ignored_message);
        return false;
    }
};

// Sets StopIteration(value) as the error indicator, the way generators return; a reusable one
// serves the iterator slot (see coroutine.cpp).
void set_stop_iteration(PyObject* value, bool reusable = false);

// Lets go of the value the reusable StopIteration last carried once nobody else holds it: a
// returned value is not kept alive by the exception that carried it out. Runs as a coroutine
// object goes, which `await` does right after reading the value.
void release_spare_stop_value();

// ---- the objects that own a driven frame ------------------------------------------------

struct CoroObject {
    PyObject_HEAD Driven d;
    PyObject* weakrefs;
    bool finalized;  // its finaliser ran: the memory is not reused (see keep_coroutine_memory)
    bool tracked;    // by the cycle collector, which only this runtime tells to (track_while_waiting)
};

struct AsyncGenObject {
    PyObject_HEAD Driven d;
    PyObject* weakrefs;
    bool closed;
};

// Made once per process by init_coroutine_types (coroutine_function.cpp).
extern PyTypeObject* coro_type;
extern PyTypeObject* agen_type;
extern PyTypeObject* agen_step_type;
extern PyType_Spec coro_spec;
extern PyType_Spec agen_spec;
extern PyType_Spec agen_step_spec;

// A few dead coroutine objects kept for reuse (coroutine.cpp), the count in the cache line of
// the ones most used.
struct alignas(64) SpareCoroutines {
    static constexpr int kept = 32;
    int count;
    CoroObject* objects[kept];
};
extern SpareCoroutines spare_coroutines;

// A new coroutine object, not yet owning a frame; none, with the error set, on failure.
inline CoroObject* new_coro_object() noexcept {
    CoroObject* self = nullptr;
    if (spare_coroutines.count > 0) {
        self = spare_coroutines.objects[--spare_coroutines.count];
        PyObject_Init(reinterpret_cast<PyObject*>(self), coro_type);
    } else {
        self = PyObject_GC_New(CoroObject, coro_type);
        if (self == nullptr) return nullptr;
    }
    new (&self->d) Driven();
    self->weakrefs = nullptr;
    self->finalized = false;
    self->tracked = false;
    // Not tracked by the cycle collector yet: until it waits on an awaitable it refers to
    // nothing the collector could find a cycle through (see track_while_waiting).
    return self;
}

// A new coroutine object that owns `handle`'s frame; none, with the error set and the frame
// destroyed, when it cannot be made.
inline CoroObject* coroutine_owning(std::coroutine_handle<> handle, FrameBase* frame) noexcept {
    CoroObject* const self = new_coro_object();
    if (self == nullptr) [[unlikely]] {
        handle.destroy();
        return nullptr;
    }
    self->d.handle = handle;
    self->d.frame = frame;
    return self;
}

bool keep_coroutine_memory(PyObject* op);

// The result of an am_send step as a tp_iternext / send() call answers it.
PyObject* coro_result_as_call(PySendResult rc, PyObject* value, bool reusable = false);
// throw(exc) or the legacy throw(type[, value[, tb]]): the exception to throw.
PyObject* make_thrown(PyObject* const* args, Py_ssize_t nargs);
PyObject* coro_await(PyObject* op);
PyObject* coro_get_none(PyObject*, void*);

// The Python side of objects that own a driven frame (coroutines, async generators).
template <typename Object>
void driven_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<Object*>(op);
    if constexpr (std::is_same_v<Object, CoroObject>) {
        if (self->tracked) {  // most coroutines finish without ever waiting, and never are
            PyObject_GC_UnTrack(op);
            self->tracked = false;
        }
    } else {
        PyObject_GC_UnTrack(op);
    }
    // A finished frame has nothing to close: the common path skips the finaliser.
    if (!self->d.finished() && PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(op);
    self->d.destroy();
    Py_CLEAR(self->d.name);
    Py_CLEAR(self->d.qualname);
    self->d.~Driven();
    PyTypeObject* type = Py_TYPE(op);
    if constexpr (std::is_same_v<Object, CoroObject>) {
        if (!keep_coroutine_memory(op)) type->tp_free(op);
        Py_DECREF(type);
        release_spare_stop_value();  // last: dropping the value may run any code
        return;
    }
    type->tp_free(op);
    Py_DECREF(type);
}

template <typename Object>
int driven_traverse(PyObject* op, visitproc visit, void* arg) {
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

}  // namespace vk::driven
