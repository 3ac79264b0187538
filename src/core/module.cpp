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

// nanobind installs a class's properties with nameless getters, so Python's own errors would
// speak of "property ''". A class body names each property as it binds it (`__set_name__`);
// this does the same for the classes a module defines.
void name_properties(nanobind::handle module) {
    namespace nb = nanobind;
    const nb::object module_name = module.attr("__name__");
    const nb::dict globals = nb::borrow<nb::dict>(module.attr("__dict__"));
    for (const auto& [name, value] : globals) {
        if (!PyType_Check(value.ptr()) || !nb::getattr(value, "__module__", nb::none()).equal(module_name)) {
            continue;
        }
        const nb::object members = value.attr("__dict__").attr("items")();
        for (const nb::handle item : members) {
            const nb::object member = item[1];
            if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type) &&
                nb::getattr(member, "__name__", nb::str("")).equal(nb::str(""))) {
                member.attr("__set_name__")(value, item[0]);
            }
        }
    }
}

}  // namespace vk::detail
