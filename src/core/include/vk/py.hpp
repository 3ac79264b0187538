// Reaching Python from C++: cached imports and attribute paths.
//
// Anything a test may substitute (clocks, outside packages) is looked up at call time:
// `vk::attr_path("time.time")()` reads `time.time` afresh on every call. What tests never
// substitute (types, standard functions) is found once: `vk::cached("decimal.Decimal")`.
// A module's own globals are read at call time: `vk::module_global("TIMEOUT")`.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

namespace vk {
namespace nb = nanobind;

// import(name): the module, imported once and kept (the interpreter keeps it anyway).
VK_API nb::handle import(const char* name);

// The object at a dotted path "module.attr.attr", looked up now (not cached).
VK_API nb::object attr_path(std::string_view dotted);

// The object at a dotted path, looked up at the first call and kept for the process.
VK_API nb::handle cached(std::string_view dotted);

// builtins.<name>
VK_API nb::handle builtin(const char* name);

// True while the interpreter is shutting down (skip work in destructors then).
VK_API bool finalizing() noexcept;

// `key in container`, as the interpreter answers it (any container, its own __contains__).
inline bool contains(nb::handle container, nb::handle key) {
    const int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// bool(value), as the interpreter answers it.
inline bool truthy(nb::handle value) {
    const int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) throw nb::python_error();
    return answer == 1;
}

#ifndef VK_MODULE_NAME
#define VK_MODULE_NAME "velkor"
#endif

// The global `name` of the calling module (or of `module`), read now, as a Python function
// reads its module's globals: a test that sets `module.NAME` is seen by the next call. For
// use once the module is imported (not from its own VK_MODULE body).
inline nb::object module_global(const char* name, const char* module = VK_MODULE_NAME) {
    return vk::import(module).attr(name);
}

}  // namespace vk
