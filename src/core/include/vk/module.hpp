// VK_MODULE(name, m) { ... } defines an extension module, like NB_MODULE, and first hands
// nanobind's per-binary state to the runtime library, which is a binary of its own.
// Every module of the project starts this way.
#pragma once

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

namespace vk::detail {
VK_API void adopt_nanobind(nanobind::detail::nb_internals* internals) noexcept;
}

#define VK_MODULE(name, variable)                                        \
    static void vk_module_body_##name(nanobind::module_& variable);      \
    NB_MODULE(name, variable) {                                          \
        ::vk::detail::adopt_nanobind(::nanobind::detail::internals);     \
        vk_module_body_##name(variable);                                 \
    }                                                                    \
    static void vk_module_body_##name(nanobind::module_& variable)
