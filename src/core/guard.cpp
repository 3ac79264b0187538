// Scope-exit calls into Python.
#include <Python.h>

#include "vk/guard.hpp"
#include "vk/py.hpp"

namespace vk {

AtExit::~AtExit() {
    // This comes before taking the lock, since acquiring it during interpreter shutdown can hang
    // or end the thread.
    if (vk::finalizing()) return;
    nb::gil_scoped_acquire gil;
    cleanup(fn_, [this] {
        if (PyObject* done = PyObject_Call(fn_.ptr(), args_.ptr(), nullptr)) {
            // The call's result is a new reference, dropped unused.
            Py_DECREF(done);
        } else {
            throw nb::python_error();
        }
    });
}

}  // namespace vk
