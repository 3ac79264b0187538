// VK_MODULE(name, m) { ... } defines an extension module, like NB_MODULE, and first hands
// nanobind's per-binary state to the runtime library, which is a binary of its own.
// Every module of the project starts this way.
//
// An exception raised by the body fails the import with that same exception (a ValueError
// stays a ValueError), as it would from a Python module's body; NB_MODULE would wrap it in
// an ImportError. Only a C++ exception without a Python type becomes an ImportError.
#pragma once

#include <exception>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

namespace vk::detail {
VK_API void adopt_nanobind(nanobind::detail::nb_internals* internals) noexcept;

// Runs a module body inside the module's own binary (so `internals` is that binary's).
template <typename Body>
int run_module_body(PyObject* module, Body body) noexcept {
    adopt_nanobind(nanobind::detail::internals);
    try {
        nanobind::module_ m = nanobind::borrow<nanobind::module_>(module);
        body(m);
        return 0;
    } catch (nanobind::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}
}  // namespace vk::detail

#define VK_MODULE(name, variable)                                                                    \
    static void vk_module_body_##name(nanobind::module_& variable);                                  \
    static int vk_module_exec_##name(PyObject* m) {                                                  \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                     \
        if (!nanobind::detail::internals) return -1;                                                 \
        return ::vk::detail::run_module_body(m, &vk_module_body_##name);                             \
    }                                                                                                \
    static PyObject* vk_module_def_##name = nullptr;                                                 \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                             \
    extern "C" PyObject* PyInit_##name(void) {                                                       \
        nanobind::detail::init_singletons();                                                         \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                               \
        if (!vk_module_def_##name)                                                                   \
            vk_module_def_##name =                                                                   \
                NB_CALL(module_new)(#name, nullptr, (void*)vk_module_exec_##name, NB_ABI_MINOR_TAG); \
        return vk_module_def_##name;                                                                 \
    }                                                                                                \
    static void vk_module_body_##name(nanobind::module_& variable)
