// Python operators whose answer is an object.
#include <Python.h>

#include "velkor/cmds/support/objects.hpp"

namespace cmd {

nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject* answer = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (answer == nullptr) throw nb::python_error();
    return nb::steal(answer);
}

}  // namespace cmd
