// This library's copy of nanobind's per-binary state follows the runtime's: each module start
// hands the state to libvkcore, which passes it here.
#include <vk/module.hpp>

namespace {

void adopt(nanobind::detail::nb_internals* internals) noexcept {
    nanobind::detail::init_singletons();
    nanobind::detail::internals = internals;
}

[[maybe_unused]] const bool registered = (vk::detail::add_adopter(&adopt), true);

}  // namespace
