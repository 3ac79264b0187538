#include "vk/module.hpp"

#include "vk/log.hpp"

namespace vk::detail {

void install_signatures();

namespace {

std::vector<Adopter>& adopters() {
    static std::vector<Adopter> registered;
    return registered;
}

}  // namespace

void add_adopter(Adopter adopter) noexcept {
    adopters().push_back(adopter);
}

void adopt_nanobind(nanobind::detail::nb_internals* internals) noexcept {
    // These are this library's own copies; every module shares one nanobind domain.
    nanobind::detail::init_singletons();
    nanobind::detail::internals = internals;
    // Modules keep their functions, types and cached objects for the life of the process on
    // purpose (call-site loggers, imported modules, record classes); the exit-time report
    // would list them all as leaks.
    nanobind::set_leak_warnings(false);
    for (const Adopter adopter : adopters()) adopter(internals);
    try {
        install_signatures();
    } catch (nanobind::python_error& e) {
        e.discard_as_unraisable("installing inspect.signature support");
    }
}

}  // namespace vk::detail
