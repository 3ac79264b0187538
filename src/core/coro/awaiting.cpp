// Awaiting from C++: the iterator behind `co_await <python awaitable>`, the awaiters, and the
// per-size pools that coroutine frames come from (their use is inline, in vk/coro.hpp).
#include <Python.h>

#include "driven.hpp"
#include "vk/py.hpp"

namespace vk {
namespace {

// The iterator behind `await obj`, as the interpreter finds it. `obj` may be borrowed.
PyObject* awaitable_iterator(PyObject* obj) {
    if (PyCoro_CheckExact(obj) || is_cpp_coroutine(obj)) return Py_NewRef(obj);
    PyTypeObject* type = Py_TYPE(obj);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (getter == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return nullptr;
    }
    // A borrowed awaitable is held while its __await__ runs: that may drop every other reference.
    Py_INCREF(obj);
    PyObject* it = getter(obj);
    Py_DECREF(obj);
    if (it == nullptr) return nullptr;
    if (PyCoro_CheckExact(it) || !PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

}  // namespace

PyObject* driven::take_stop_iteration_value() {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* value = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(exc)->value);
    Py_DECREF(exc);
    return value;
}

detail::FramePools detail::frame_pools{};

void detail::keep_failure(FrameBase* frame) noexcept {
    frame->failed.emplace();
}

bool detail::PyAwaiter::await_any() noexcept {
    PyObject* const it = awaitable_iterator(awaitable.ptr());
    if (it == nullptr) [[unlikely]] {
        keep_failure(frame);  // the frame resumes at once and throws it
        return false;
    }
    PyObject* result = nullptr;
    const PySendResult sent = send_into(it, Py_None, &result);
    return after_first_step(it, sent, result);
}

void detail::throw_failure(FrameBase* frame) {
    nb::python_error err = std::move(*frame->failed);
    frame->failed.reset();
    throw err;
}

namespace {

// asyncio's own sleep, as asyncio.tasks defines it: what asyncio.sleep is unless substituted.
bool is_asyncio_sleep(nb::handle sleep) {
    return sleep.is(cached<"asyncio.tasks.sleep">());
}

// A plain int or float of zero or less. Anything else is left to asyncio's own comparison.
bool plain_at_most_zero(nb::handle seconds) {
    PyObject* const value = seconds.ptr();
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value) <= 0;
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    const long whole = PyLong_AsLongAndOverflow(value, &overflow);
    return overflow < 0 || (overflow == 0 && whole <= 0);
}

}  // namespace

Sleep sleep(double seconds) {
    const nb::object sleeper = attr_path<"asyncio.sleep">();
    if (seconds <= 0 && is_asyncio_sleep(sleeper)) return Sleep{};
    return Sleep{sleeper(seconds)};
}

Sleep sleep(nb::handle seconds) {
    const nb::object sleeper = attr_path<"asyncio.sleep">();
    if (plain_at_most_zero(seconds) && is_asyncio_sleep(sleeper)) return Sleep{};
    return Sleep{sleeper(seconds)};
}

nb::object detail::anext_call(nb::handle iterator) {
    static PyObject* const name = PyUnicode_InternFromString("__anext__");
    return iterator.attr(nb::handle(name))();
}

void detail::AsyncGenPromise::YieldAwaiter::await_resume() const {
    if (frame->failed) throw_failure(frame);
}

}  // namespace vk
