// Raising Python exceptions from C++.
//
//   vk::raise(PyExc_ValueError, "Unknown symbol: {}", sym);          // ValueError
//   vk::raise_from(vk::type("velkor.gateway.errors", "NotFoundError"), msg, err);  // raise ... from err
//   vk::raise_while_handling(PyExc_RuntimeError, msg, err);            // __context__ = err
//
// Each throws `nb::python_error`, which nanobind turns back into the Python exception
// when it leaves a bound function or a coroutine.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"
#include "vk/text.hpp"

namespace vk {
namespace nb = nanobind;

// An exception instance of `type` with `args` (one text by default).
VK_API nb::object make_exception(nb::handle type, std::string_view message);

[[noreturn]] VK_API void raise_object(nb::handle exception);
[[noreturn]] VK_API void raise_object_from(nb::handle exception, nb::handle cause);

template <typename... Args>
[[noreturn]] void raise(nb::handle type, std::string_view fmt, Args&&... args) {
    raise_object(make_exception(type, vk::format(fmt, std::forward<Args>(args)...)));
}

// `raise type(message) from cause`; `cause` may be an exception object or a python_error.
[[noreturn]] VK_API void raise_from(nb::handle type, std::string_view message, nb::handle cause);
[[noreturn]] VK_API void raise_from(nb::handle type, std::string_view message, const nb::python_error& cause);

// Raises while `handled` was being handled: the new exception's `__context__` is it.
[[noreturn]] VK_API void raise_while_handling(nb::handle type, std::string_view message,
                                              const nb::python_error& handled);

// Sets the Python error indicator from the exception in flight (python_error, nanobind's
// builtin exceptions, registered translators, std::exception -> RuntimeError).
VK_API void set_error_from_exception(std::exception_ptr error) noexcept;

// The Python exception a stored C++ failure stands for, translated as set_error_from_exception
// does: for logging it, or re-raising it later with its traceback.
VK_API nb::python_error python_error_from(std::exception_ptr error);

// Makes a C++ exception of type E, thrown where no interpreter is at hand, leave every bound
// function as `type()`: an exception of a built-in type (kept for the process), no arguments.
template <typename E>
void translate_bare(nb::handle type) {
    nb::register_exception_translator(
        [](const std::exception_ptr& error, void* payload) {
            try {
                std::rethrow_exception(error);
            } catch (const E&) {
                PyErr_SetNone(static_cast<PyObject*>(payload));
            }
        },
        type.ptr());
}

// The exception type `name` of module `module` (imported once, kept for the process).
VK_API nb::handle type(const char* module, const char* name);

// Whether the caught exception is asyncio's CancelledError (or a subclass): a cancellation
// to pass on, never a failure to report.
VK_API bool is_cancellation(const nb::python_error& error);

}  // namespace vk
