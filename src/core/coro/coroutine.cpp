// The Python coroutine type of C++ coroutines: send, throw, close, await and the iterator slot
// a Python `await` drives, over the driver of driven.hpp.
#include "driven.hpp"

#include <structmember.h>

#include <cstdint>

namespace vk::driven {

// Awaiting a coroutine that is not the interpreter's own ends in a StopIteration, which
// `await` reads and drops at once. For that way out (the iterator slot) one is kept and reused
// while nothing else holds it; one that something kept is left to its holder and a new one
// made. send() and throw() always raise a new one: their caller is Python code that may keep it.
PyObject* spare_stop = nullptr;

[[gnu::cold, gnu::noinline]] void drop_spare_stop() {
    Py_CLEAR(spare_stop);  // its last holder changed it: it goes, and a new one is made when needed
}

// The spare when only this runtime holds it and it is as it was made: nobody set attributes,
// notes, a traceback or a context on it while they held it, and its args are its own 1-tuple.
[[gnu::always_inline]] inline PyStopIterationObject* idle_spare_stop() {
    auto* stop = reinterpret_cast<PyStopIterationObject*>(spare_stop);
    if (stop == nullptr || Py_REFCNT(stop) != 1) return nullptr;
    PyObject* const args = stop->args;
    const bool untouched =
        (reinterpret_cast<std::uintptr_t>(stop->dict) | reinterpret_cast<std::uintptr_t>(stop->notes) |
         reinterpret_cast<std::uintptr_t>(stop->traceback) | reinterpret_cast<std::uintptr_t>(stop->context) |
         reinterpret_cast<std::uintptr_t>(stop->cause)) == 0;
    if (untouched && Py_IS_TYPE(args, &PyTuple_Type) && PyTuple_GET_SIZE(args) == 1 && Py_REFCNT(args) == 1)
        [[likely]]
        return stop;
    drop_spare_stop();
    return nullptr;
}

// Sets `value` in both places a StopIteration carries it, taking the caller's reference for
// one of them; the old value is dropped last, since dropping it may run any code.
void carry(PyStopIterationObject* stop, PyObject* value) {
    PyObject* const old_value = std::exchange(stop->value, value);
    PyObject* const old_item = std::exchange(PyTuple_GET_ITEM(stop->args, 0), Py_NewRef(value));
    Py_XDECREF(old_value);
    Py_XDECREF(old_item);
}

[[gnu::cold, gnu::noinline]] void set_new_stop_iteration(PyObject* value, bool reusable) {
    PyObject* const exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc == nullptr) return;
    if (reusable) Py_XSETREF(spare_stop, Py_NewRef(exc));
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
}

// Ends the iterator slot's step with StopIteration(value), taking the reference to value. The
// spare, when idle, is read at once by the awaiting frame: it needs no context chained onto
// it, so it is raised as it stands rather than through PyErr_SetObject's chaining.
void end_iteration_with(PyObject* value) {
    if (PyStopIterationObject* const stop = idle_spare_stop()) [[likely]] {
        carry(stop, value);
        stop->suppress_context = 0;
        PyErr_SetRaisedException(Py_NewRef(reinterpret_cast<PyObject*>(stop)));
        return;
    }
    set_new_stop_iteration(value, true);
    Py_DECREF(value);
}

void set_stop_iteration(PyObject* value, bool reusable) {
    if (reusable) return end_iteration_with(Py_NewRef(value));
    set_new_stop_iteration(value, false);
}

void release_spare_stop_value() {
    const auto* carried = reinterpret_cast<PyStopIterationObject*>(spare_stop);
    // An immortal value (None, a small int, a bool) is never freed: nothing to let go of.
    if (carried == nullptr || carried->value == nullptr || _Py_IsImmortal(carried->value)) return;
    if (PyStopIterationObject* const stop = idle_spare_stop()) carry(stop, Py_None);
}

PyTypeObject* coro_type = nullptr;

// A coroutine that waits holds the awaitable, through which a cycle may run back to it (a task
// awaiting it, say): from then on the cycle collector tracks it. One that finishes without
// waiting never needs to be.
void track_while_waiting(PyObject* op) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    if (!self->tracked) {
        PyObject_GC_Track(op);
        self->tracked = true;
    }
}

// A plain coroutine never co_yields: a frame that did fails its step.
[[gnu::cold, gnu::noinline]] void refuse_produced(PyObject* value) {
    Py_DECREF(value);
    PyErr_SetString(PyExc_RuntimeError, "coroutine yielded a value outside an async generator");
}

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
        case Step::Produced:
            refuse_produced(value);
            break;
        case Step::Error:
            break;
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

PyObject* coro_result_as_call(PySendResult rc, PyObject* value, bool reusable) {
    if (rc == PYGEN_NEXT) return value;
    if (rc == PYGEN_RETURN) {
        set_stop_iteration(value, reusable);
        Py_DECREF(value);
    }
    return nullptr;
}

// A step's outcome as a call answers it: the yielded value, or none with StopIteration(value)
// or the error set. The iterator slot's end is read at once by `await` (or next()), which takes
// an end without an error as a return of None, and its StopIteration may be the reused one.
[[gnu::always_inline]] inline PyObject* step_as_call(PyObject* op, Step outcome, PyObject* value,
                                                     bool iterator_slot) {
    switch (outcome) {
        case Step::Yield:
            track_while_waiting(op);
            return value;
        case Step::Return:
            if (!iterator_slot) {
                set_stop_iteration(value);
                Py_DECREF(value);
            } else if (value == Py_None) {
                Py_DECREF(value);
            } else {
                end_iteration_with(value);
            }
            return nullptr;
        case Step::Produced:
            refuse_produced(value);
            break;
        case Step::Error:
            break;
    }
    return nullptr;
}

PyObject* coro_send(PyObject* op, PyObject* arg) {
    PyObject* value = nullptr;
    const Step outcome = reinterpret_cast<CoroObject*>(op)->d.step(arg, nullptr, &value);
    return step_as_call(op, outcome, value, false);
}

// `await` (and next()) read an iterator's end without an error set as a return of None, so
// a coroutine that returns None ends without making a StopIteration at all. The first step,
// which is every step of a coroutine that finishes without waiting, takes the short way: it has
// no value or exception to deliver, so only the frame's own outcome is left to read.
PyObject* coro_iternext(PyObject* op) {
    Driven& d = reinterpret_cast<CoroObject*>(op)->d;
    PyObject* value = nullptr;
    Step outcome;
    if (!d.started && d.handle) [[likely]] {
        d.started = true;
        const RunningFlag guard(d.running);
        outcome = d.run(&value);
    } else {
        outcome = d.step(Py_None, nullptr, &value);
    }
    return step_as_call(op, outcome, value, true);
}

// throw(exc) or the legacy throw(type[, value[, tb]]).
PyObject* make_thrown(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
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
    const Step outcome = self->d.step(Py_None, exc, &value);
    Py_DECREF(exc);
    return step_as_call(op, outcome, value, false);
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
    self->finalized = true;
    if (self->d.finished()) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (!self->d.started) {
        // Named as __qualname__ reads: the qualified name, else the plain name.
        PyObject* shown = self->d.qualname ? self->d.qualname : self->d.name ? self->d.name : Py_None;
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", shown);
        if (PyErr_Occurred()) PyErr_WriteUnraisable(op);
        self->d.destroy();
    } else if (!self->d.close("coroutine ignored GeneratorExit")) {
        PyErr_WriteUnraisable(op);
    }
    PyErr_SetRaisedException(saved);
}

// Coroutine objects are made and dropped once per call: a few dead ones are kept for reuse.
// Only objects whose finaliser never ran are kept (a reused one must be finalisable again).
SpareCoroutines spare_coroutines{};

bool keep_coroutine_memory(PyObject* op) {
    if (spare_coroutines.count == SpareCoroutines::kept || reinterpret_cast<CoroObject*>(op)->finalized)
        return false;
    spare_coroutines.objects[spare_coroutines.count++] = reinterpret_cast<CoroObject*>(op);
    return true;
}

PyObject* coro_get_await(PyObject* op, void*) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    PyObject* d = self->d.frame ? self->d.frame->delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);
}
PyObject* coro_get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* coro_get_suspended(PyObject* op, void*) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    return PyBool_FromLong(self->d.started && !self->d.finished() && !self->d.running);
}

PyObject* coro_repr(PyObject* op) {
    auto* self = reinterpret_cast<CoroObject*>(op);
    PyObject* q = self->d.qualname ? self->d.qualname : self->d.name;
    if (q == nullptr) return PyUnicode_FromFormat("<coroutine object at %p>", op);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", q, op);
}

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

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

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

}  // namespace vk::driven

namespace vk::detail {

nb::object wrap_coroutine(std::coroutine_handle<> handle, FrameBase* frame) {
    if (driven::coro_type == nullptr) [[unlikely]]
        init_coroutine_types();
    driven::CoroObject* const self = driven::coroutine_owning(handle, frame);
    if (self == nullptr) throw nb::python_error();
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace vk::detail
