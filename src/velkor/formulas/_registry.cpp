// The formula registry: named formulas, each a callable taking a list of bars.
//
// Names keep the order they were first registered in (a name registered again keeps its place
// with the new callable), which is the order the data gateway evaluates them in.
#include <Python.h>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct FormulaRegistry {
    nb::dict formulas;  // name -> callable, in registration order
};

FormulaRegistry& self_of(nb::handle self) {
    return *nb::inst_ptr<FormulaRegistry>(self);
}

void register_formula(nb::handle self, nb::handle name, nb::handle formula) {
    vk::expect(name, vk::builtin("str"), "register", "name");
    if (!nb::isinstance<nb::callable>(formula)) {
        vk::raise(PyExc_TypeError, "register() argument 'formula' must be callable, not {}",
                  formula.type().attr("__name__"));
    }
    self_of(self).formulas[name] = formula;
}

nb::list names(nb::handle self) {
    return self_of(self).formulas.keys();
}

nb::object get_formula(nb::handle self, nb::handle name) {
    return vk::dict_find(self_of(self).formulas, name).value_or(nb::none());
}

bool remove_formula(nb::handle self, nb::handle name) {
    // Every entry is callable, so None means there was none.
    return !vk::map_pop(self_of(self).formulas, name).is_none();
}

constexpr auto kReferences = [](auto& registry, auto&& each) { each(registry.formulas); };

// A cleared registry is an empty one: its methods keep working on a dict.
nb::object cleared_formulas() {
    return nb::dict();
}

}  // namespace

VK_MODULE(_registry, m) {
    m.doc() = "The formula registry: named indicator formulas, in registration order.";
    nb::class_<FormulaRegistry>(
        m, "FormulaRegistry", nb::type_slots(vk::gc_slots<FormulaRegistry, kReferences, &cleared_formulas>()),
        "Formulas by name. Each formula is a callable taking the bars alone.")
        .def(nb::init<>())
        .def("register", &register_formula, "name"_a.none(), "formula"_a.none(),
             nb::sig("def register(self, name: str, formula: typing.Callable[[list], dict]) -> None"),
             "Register `formula` under `name`; a name registered again keeps its place.")
        .def("list", &names, nb::sig("def list(self) -> list[str]"),
             "The registered names, in registration order.")
        .def("get", &get_formula, "name"_a.none(),
             nb::sig("def get(self, name: str) -> typing.Callable[[list], dict] | None"),
             "The formula registered under `name`, or None.")
        .def("remove", &remove_formula, "name"_a.none(), nb::sig("def remove(self, name: str) -> bool"),
             "Remove the formula registered under `name`; True when there was one.");
    m.attr("registry") = m.attr("FormulaRegistry")();
}
