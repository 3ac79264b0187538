#include "vk/module.hpp"

#include "vk/log.hpp"

namespace vk::detail {

void adopt_nanobind(nanobind::detail::nb_internals* internals) noexcept {
    // These are this library's own copies; every module shares one nanobind domain.
    nanobind::detail::init_singletons();
    nanobind::detail::internals = internals;
}

}  // namespace vk::detail
