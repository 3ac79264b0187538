// VK_MODULE(name, m) { ... } defines an extension module, like NB_MODULE, and first hands
// nanobind's per-binary state to the runtime library, which is a binary of its own.
// Every module of the project starts this way.
//
// It mirrors NB_MODULE of nanobind 3.1.0 (init_singletons, nb_backend_init, module_new, then
// nb_module_init in the exec slot), internals included, so nanobind is pinned to exactly that
// version (requirements.in, requirements.lock, pyproject.toml) and any other fails the build
// below. To move the pin, compare NB_MODULE_IMPL2 in nanobind/nb_defs.h of the new version with
// this macro, follow its changes, then change the version here and in the three files.
//
// An exception raised by the body fails the import with that same exception (a ValueError
// stays a ValueError), as it would from a Python module's body; NB_MODULE would wrap it in
// an ImportError. Only a C++ exception without a Python type becomes an ImportError.
//
// A module that many hands extend (a folder module such as src/velkor/helpers/) keeps one
// file per concern; each file adds its own names with
//
//   VK_MODULE_PART(dates, m) { m.def("todayEastern", ...); }
//
// Parts run when the module is imported, after the VK_MODULE body, in the order of their
// names. A part's name is unique within its module.
#pragma once

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1 && NB_VERSION_PATCH == 0 && NB_VERSION_DEV == 0,
              "VK_MODULE mirrors nanobind 3.1.0: see the head of vk/module.hpp before changing the version");

namespace vk::detail {
VK_API void adopt_nanobind(nanobind::detail::nb_internals* internals) noexcept;
// Gives each property of the module's classes the name it is bound under (see module.cpp).
VK_API void name_properties(nanobind::handle module);

// A shared library beside libvkcore (the product library, the command kit) is a binary with its
// own copy of nanobind's per-binary state too: it registers, when it is loaded, a function that
// adopts the state handed to the runtime (VK_LIBRARY()), and every module start calls it as well.
using Adopter = void (*)(nanobind::detail::nb_internals* internals) noexcept;
VK_API void add_adopter(Adopter adopter) noexcept;

struct ModulePart {
    std::string_view name;
    void (*body)(nanobind::module_&);
};

// The parts of the module this binary defines. Hidden, so every module binary keeps its own.
[[gnu::visibility("hidden")]] inline std::vector<ModulePart>& module_parts() {
    static std::vector<ModulePart> parts;
    return parts;
}

struct PartRegistration {
    PartRegistration(std::string_view name, void (*body)(nanobind::module_&)) {
        module_parts().push_back({name, body});
    }
};

inline void run_module_parts(nanobind::module_& m) {
    std::vector<ModulePart> parts = module_parts();
    std::sort(parts.begin(), parts.end(),
              [](const ModulePart& a, const ModulePart& b) { return a.name < b.name; });
    const auto twice =
        std::adjacent_find(parts.begin(), parts.end(),
                           [](const ModulePart& a, const ModulePart& b) { return a.name == b.name; });
    if (twice != parts.end()) {
        PyErr_Format(PyExc_ImportError, "module part '%.200s' is defined twice", twice->name.data());
        throw nanobind::python_error();
    }
    for (const ModulePart& part : parts) part.body(m);
}

// Runs a module body inside the module's own binary (so `internals` is that binary's).
template <typename Body>
int run_module_body(PyObject* module, Body body) noexcept {
    adopt_nanobind(nanobind::detail::internals);
    try {
        nanobind::module_ m = nanobind::borrow<nanobind::module_>(module);
        body(m);
        run_module_parts(m);
        name_properties(m);
        return 0;
    } catch (nanobind::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}
}  // namespace vk::detail

// VK_LIBRARY(): written once in one source of each shared library beside libvkcore, so that the
// library's nanobind state follows the runtime's (see add_adopter).
#define VK_LIBRARY()                                                                                      \
    namespace {                                                                                           \
    void vk_adopt_nanobind(nanobind::detail::nb_internals* internals) noexcept {                          \
        nanobind::detail::init_singletons();                                                              \
        nanobind::detail::internals = internals;                                                          \
    }                                                                                                     \
    [[maybe_unused]] const bool vk_adopts_nanobind = (vk::detail::add_adopter(&vk_adopt_nanobind), true); \
    }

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

#define VK_MODULE_PART(name, variable)                                                               \
    static void vk_module_part_##name(nanobind::module_& variable);                                  \
    [[maybe_unused]] static const ::vk::detail::PartRegistration vk_module_part_registration_##name{ \
        #name, &vk_module_part_##name};                                                              \
    static void vk_module_part_##name(nanobind::module_& variable)
