// Awaiting from C++: the iterator behind `co_await <python awaitable>`, the awaiters, and the
// per-size pools that coroutine frames come from.
#include <Python.h>

#include "driven.hpp"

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

namespace {

// Frames by size in steps of 64 bytes up to 4 KiB, a few of each kept.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameClasses = 64;
constexpr std::size_t kFramesKept = 16;

struct FramePool {
    void* frames[kFramesKept];
    std::size_t count = 0;
};
FramePool frame_pools[kFrameClasses];

std::size_t frame_class(std::size_t size) {
    return (size + kFrameStep - 1) / kFrameStep;
}

}  // namespace

void* detail::allocate_frame(std::size_t size) {
    const std::size_t cls = frame_class(size);
    if (cls < kFrameClasses) {
        FramePool& pool = frame_pools[cls];
        if (pool.count > 0) return pool.frames[--pool.count];
        return ::operator new(cls * kFrameStep);
    }
    return ::operator new(size);
}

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

void detail::keep_failure(FrameBase* frame) noexcept {
    frame->failed.emplace();
}

// The awaited iterator's first step runs here, inline: an awaitable that is done at once (a
// finished future, a coroutine that returns without waiting) resumes the frame without
// suspending it. Only one that waits becomes the frame's delegate, its first yielded value
// held in `sent` for the driver to hand to the loop (see Driven::run).
bool detail::PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept {
    PyObject* it = awaitable_iterator(awaitable.ptr());
    if (it == nullptr) [[unlikely]] {
        keep_failure(frame);  // the frame resumes at once and throws it
        return false;
    }
    PyObject* result = nullptr;
    switch (PyIter_Send(it, Py_None, &result)) {
        case PYGEN_NEXT:
            frame->delegate = it;
            frame->sent = nb::steal(result);
            return true;
        case PYGEN_RETURN:
            frame->sent = nb::steal(result);
            break;
        case PYGEN_ERROR:
            keep_failure(frame);
            break;
    }
    Py_DECREF(it);
    return false;
}

void detail::throw_failure(FrameBase* frame) {
    nb::python_error err = std::move(*frame->failed);
    frame->failed.reset();
    throw err;
}

nb::object detail::anext_call(nb::handle iterator) {
    static PyObject* const name = PyUnicode_InternFromString("__anext__");
    return iterator.attr(nb::handle(name))();
}

void detail::AsyncGenPromise::YieldAwaiter::await_resume() const {
    if (frame->failed) throw_failure(frame);
}

}  // namespace vk
