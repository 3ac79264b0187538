// Raising Python exceptions from C++, and turning C++ exceptions into Python ones.
#include <Python.h>

#include <map>
#include <string>
#include <utility>

#include "vk/error.hpp"
#include "vk/py.hpp"

namespace vk {

nb::object make_exception(nb::handle type, std::string_view message) {
    return type(vk::pystr(message));
}

void raise_object(nb::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
}

void raise_object_from(nb::handle exception, nb::handle cause) {
    PyException_SetCause(exception.ptr(), Py_NewRef(cause.ptr()));
    raise_object(exception);
}

void raise_from(nb::handle type, std::string_view message, nb::handle cause) {
    raise_object_from(make_exception(type, message), cause);
}

void raise_from(nb::handle type, std::string_view message, const nb::python_error& cause) {
    raise_from(type, message, cause.value());
}

void raise_while_handling(nb::handle type, std::string_view message, const nb::python_error& handled) {
    nb::object exc = make_exception(type, message);
    PyException_SetContext(exc.ptr(), Py_NewRef(handled.value().ptr()));
    // PyErr_SetObject would replace the context with sys.exc_info(), which C++ `catch` does
    // not set; raise the prepared instance as it is.
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

namespace {

// A nanobind function that rethrows a stored C++ exception: calling it lets nanobind
// translate the exception with every translator it knows (builtin ones, registered ones).
nb::handle rethrower() {
    static nb::handle fn = nb::cpp_function([](nb::capsule holder) {
                               std::rethrow_exception(*static_cast<std::exception_ptr*>(holder.data()));
                           }).release();
    return fn;
}

}  // namespace

void set_error_from_exception(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        try {
            nb::capsule holder(&error);
            PyObject* r = PyObject_CallOneArg(rethrower().ptr(), holder.ptr());
            Py_XDECREF(r);
            if (r != nullptr || !PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "C++ exception could not be translated");
            }
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "C++ exception could not be translated");
        }
    }
}

nb::python_error python_error_from(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        return e;
    } catch (...) {
        set_error_from_exception(std::current_exception());
        return nb::python_error();
    }
}

nb::handle type(const char* module, const char* name) {
    static std::map<std::pair<std::string, std::string>, nb::handle> cache;
    auto key = std::make_pair(std::string(module), std::string(name));
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    nb::handle found = nb::object(vk::import(module).attr(name)).release();
    cache.emplace(std::move(key), found);
    return found;
}

bool is_cancellation(const nb::python_error& error) {
    return error.matches(vk::cached<"asyncio.CancelledError">());
}

}  // namespace vk
