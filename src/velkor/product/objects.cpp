// Python operators whose answer is an object.
#include <Python.h>

#include "velkor/product/objects.hpp"

namespace product {

nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject* answer = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (answer == nullptr) throw nb::python_error();
    return nb::steal(answer);
}

}  // namespace product
