// The Python async generator type of C++ async generators, and the awaitable each of
// __anext__, asend, athrow and aclose returns, over the driver of driven.hpp.
#include "driven.hpp"

#include <structmember.h>

namespace vk::driven {

// Null at start. new_agen_step allocates through agen_step_type, so that pointer must be set
// before a generator hands out its first awaitable.
PyTypeObject* agen_type = nullptr;
PyTypeObject* agen_step_type = nullptr;

// Selects what the first step delivers to the frame, and how the awaitable ends: Close turns a
// normal finish into None, the other two into StopAsyncIteration.
enum class AgenMode { Send, Throw, Close };

// The awaitable that __anext__, asend, athrow and aclose return.
struct AgenStep {
    // A strong reference, so the generator outlives every awaitable made from it.
    PyObject_HEAD AsyncGenObject* gen;
    // Null for Close, None for __anext__. Owned, and read only on the first step.
    PyObject* value;  // the value to send or the exception to throw
    AgenMode mode;
    // Set before the frame is driven, so value is delivered at most once; later steps pass on what
    // the awaiting side sends.
    bool begun;
    bool done;
};

// Drives the generator until it waits, yields or ends. Say its body awaits a future, then
// co_yields 5: the first call gives PYGEN_NEXT with what the future yielded, and the call after
// the future is ready gives PYGEN_RETURN with 5. So PYGEN_NEXT is a wait passed up to the event
// loop, and a co_yielded value is the awaitable's result.
PySendResult agen_step_am_send(PyObject* op, PyObject* arg, PyObject** out) {
    auto* self = reinterpret_cast<AgenStep*>(op);
    *out = nullptr;
    if (self->done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    Driven& d = self->gen->d;
    PyObject* result = nullptr;
    Step s;
    if (!self->begun) {
        self->begun = true;
        if (self->mode == AgenMode::Close) {
            // With no suspended body to receive GeneratorExit, the frame is simply destroyed. The
            // closed flag makes asend() or athrow() awaitables first driven afterwards end without
            // running anything.
            if (d.finished() || !d.started) {
                self->gen->closed = true;
                d.destroy();
                self->done = true;
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
            if (exit == nullptr) return PYGEN_ERROR;
            s = d.step(Py_None, exit, &result);
            // step() leaves the caller's reference alone, so it is dropped here, before the
            // outcome is looked at.
            Py_DECREF(exit);
        } else if (d.finished() || self->gen->closed) {
            // State is checked when the awaitable is first driven, not when it was made: one
            // created while the generator was live can still end here.
            self->done = true;
            if (self->mode == AgenMode::Throw) {
                // PyErr_SetRaisedException takes a reference, and self->value keeps its own for
                // the deallocator.
                PyErr_SetRaisedException(Py_NewRef(self->value));
            } else {
                PyErr_SetNone(PyExc_StopAsyncIteration);
            }
            return PYGEN_ERROR;
        } else if (self->mode == AgenMode::Throw) {
            s = d.step(Py_None, self->value, &result);
        } else {
            s = d.step(self->value ? self->value : Py_None, nullptr, &result);
        }
    } else {
        // The first step has already handed over value or the exception; from here arg answers
        // whatever the body is waiting on.
        s = d.step(arg ? arg : Py_None, nullptr, &result);
    }
    switch (s) {
        // The body is still waiting, so done stays false and the awaitable must be driven again.
        case Step::Yield:
            *out = result;
            return PYGEN_NEXT;
        case Step::Produced:
            self->done = true;
            if (self->mode == AgenMode::Close) {
                Py_DECREF(result);
                d.destroy();
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            *out = result;
            return PYGEN_RETURN;
        // The body ran to its end. An async generator has no return value to pass on, so the
        // result is dropped and the end shows as StopAsyncIteration, which stops an `async for`.
        case Step::Return:
            self->done = true;
            Py_DECREF(result);
            if (self->mode == AgenMode::Close) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        case Step::Error:
            self->done = true;
            // GeneratorExit leaving the body is the expected answer to aclose(), and
            // StopAsyncIteration means it had ended anyway: both count as closed. Any other
            // exception reaches the awaiter.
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
// The slot `await` falls back on when it does not use am_send. Null with no error set is a legal
// end for tp_iternext and reads as None; other values travel in a StopIteration that may be the
// reused one.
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
        // Takes over the reference from make_thrown, so this path has no decref.
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyObject* result = nullptr;
    Step s = self->gen->d.step(Py_None, exc, &result);
    Py_DECREF(exc);
    switch (s) {
        case Step::Yield:
            return result;
        // set_stop_iteration holds its own reference to the value, so the one from step() is still
        // ours to drop.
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
    reinterpret_cast<AgenStep*>(op)->done = true;
    Py_RETURN_NONE;
}

void agen_step_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<AgenStep*>(op);
    // Untracked first: clearing the fields can run arbitrary code, and a collection then must not
    // visit a half-cleared object.
    PyObject_GC_UnTrack(op);
    Py_CLEAR(self->gen);
    Py_CLEAR(self->value);
    // Instances of a heap type own a reference to it. The type is read before the memory goes and
    // released last.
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

// Takes its own references to gen and value, where value may be null. PyObject_GC_New does not
// zero the fields, so each is set before tracking lets the collector traverse them.
PyObject* new_agen_step(PyObject* gen, PyObject* value, AgenMode mode) {
    auto* self = PyObject_GC_New(AgenStep, agen_step_type);
    if (self == nullptr) return nullptr;
    self->gen = reinterpret_cast<AsyncGenObject*>(Py_NewRef(gen));
    self->value = Py_XNewRef(value);
    self->mode = mode;
    self->begun = false;
    self->done = false;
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
    // Bad arguments fail here, at the athrow() call, rather than when the awaitable is awaited.
    PyObject* exc = make_thrown(args, nargs);
    if (exc == nullptr) return nullptr;
    PyObject* step = new_agen_step(op, exc, AgenMode::Throw);
    Py_DECREF(exc);
    return step;
}
PyObject* agen_aclose(PyObject* op, PyObject*) {
    return new_agen_step(op, nullptr, AgenMode::Close);
}

// A finaliser cannot await, so the body is closed synchronously. The pending exception is set
// aside so that close() starts with a clear error indicator, and is put back afterwards; a failure
// can only be reported as unraisable.
void agen_finalize(PyObject* op) {
    auto* self = reinterpret_cast<AsyncGenObject*>(op);
    if (self->d.finished()) return;
    PyObject* saved = PyErr_GetRaisedException();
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

// Not an ordinary attribute: type creation reads this entry to learn where the weak reference list
// lives.
PyMemberDef agen_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(AsyncGenObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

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

}  // namespace vk::driven
