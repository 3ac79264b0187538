// velkor.formulas.skelvine: the user's own formula files, loaded into the formula registry.
//
// Every "*.py" file of the formulas directory (by default ~/.velkor/formulas, whatever the data
// directory setting says) is executed as a fresh module "velkor_custom_<stem>", with the
// terminal's rights, and each public callable in its namespace (imported ones too) is registered
// as STEM.NAME in upper case. The modules are kept out of sys.modules. A file whose code fails is
// skipped with a warning naming it; an interrupt or a request to exit passes through. Presets
// are told from custom formulas by name alone (`PRESET_NAMES`, every formula the indicator module
// registers), so removing the custom ones never removes a built-in formula.
#include <Python.h>

#include <velkor/product/text.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kPresetNames[] = {
    "SMA_20",       "SMA_50",  "SMA_200",   "EMA_12", "EMA_26", "RSI_14", "RSI_7", "ATR_14",
    "MACD_12_26_9", "BB_20_2", "KDJ_9_3_3", "WR_14",  "CCI_20", "OBV",    "TD9",   "TD_SEQ",
};

bool is_preset(nb::handle name) {
    return vk::contains(vk::module_global("PRESET_NAMES"), name);
}

bool starts_with_underscore(nb::handle text) {
    return vk::truthy(text.attr("startswith")("_"));
}

nb::object default_directory() {
    return vk::attr_path<"pathlib.Path.home">()().attr("joinpath")(".velkor", "formulas");
}

// A given directory is a path taken literally: no "~" expansion, relative to the working directory.
void choose_directory(nb::handle self) {
    const nb::object given = self.attr("formulas_dir");
    self.attr("formulas_dir") =
        given.is_none() ? default_directory() : vk::attr_path<"pathlib.Path">()(given);
}

// Runs the file's code in `module`; false (with a warning) when that code raised an ordinary error.
bool execute(const nb::object& loader, const nb::object& module, nb::handle path) {
    try {
        loader.attr("exec_module")(module);
        return true;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;  // SystemExit, KeyboardInterrupt: the caller's
        const nb::handle value = error.value();
        vk::log::warning("Formula file {} was skipped: {}: {}", path, value.type().attr("__name__"), value);
        return false;
    }
}

// Registers the public callables of a loaded module as STEM.NAME; answers how many.
long register_callables(const nb::object& module, nb::handle stem, nb::handle registry) {
    const nb::object prefix = product::upper(stem) + nb::str(".");
    long count = 0;
    for (nb::handle name : vk::builtin("dir")(module)) {
        if (starts_with_underscore(name)) continue;
        const nb::object value = nb::getattr(module, name);
        if (!nb::isinstance<nb::callable>(value)) continue;
        registry.attr("register")(prefix + product::upper(name), value);
        ++count;
    }
    return count;
}

long scan_and_register(nb::handle self, nb::handle registry) {
    const nb::object directory = self.attr("formulas_dir");
    directory.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    const nb::handle util = vk::import("importlib.util");
    long count = 0;
    for (nb::handle path : vk::builtin("sorted")(directory.attr("glob")("*.py"))) {
        if (starts_with_underscore(path.attr("name"))) continue;
        const nb::object stem = path.attr("stem");
        const nb::object module_name = nb::str("velkor_custom_") + stem;
        const nb::object spec = util.attr("spec_from_file_location")(module_name, path);
        if (spec.is_none()) continue;
        const nb::object loader = spec.attr("loader");
        if (loader.is_none()) continue;
        const nb::object module = util.attr("module_from_spec")(spec);
        if (!execute(loader, module, path)) continue;
        vk::module_global("_loaded_modules").attr("add")(module_name);
        count += register_callables(module, stem, registry);
    }
    return count;
}

long unregister_non_preset(nb::handle registry) {
    long removed = 0;
    const nb::list names(registry.attr("list")());  // a snapshot: removing must not disturb the walk
    for (nb::handle name : names) {
        if (!is_preset(name) && vk::truthy(registry.attr("remove")(name))) ++removed;
    }
    return removed;
}

nb::object reload_custom_formulas(nb::handle registry) {
    unregister_non_preset(registry);
    const nb::object loaded = vk::module_global("_loaded_modules");
    const nb::object modules = vk::import("sys").attr("modules");
    for (nb::handle name : nb::list(loaded)) {
        if (vk::contains(modules, name)) nb::del(modules[name]);
    }
    loaded.attr("clear")();
    // Always the default directory, whichever directory a reloader was made with.
    return vk::module_global("FormulaSkelvineer")().attr("scan_and_register")(registry);
}

nb::list list_custom_formulas(nb::handle registry) {
    nb::list custom;
    for (nb::handle name : registry.attr("list")()) {
        if (!is_preset(name)) custom.append(name);
    }
    return custom;
}

}  // namespace

VK_MODULE(skelvine, m) {
    m.doc() = "Loads the user's formula files into the formula registry, beside the built-in formulas.";
    nb::set presets;
    for (const char* name : kPresetNames) presets.add(nb::str(name));
    m.attr("PRESET_NAMES") = presets;
    m.attr("_loaded_modules") = nb::set();
    vk::Record(m, "FormulaSkelvineer")
        .doc(
            "Registers the callables of the formula files in `formulas_dir` (by default\n"
            "~/.velkor/formulas) in a formula registry, as STEM.NAME in upper case.\n\n"
            "A formula file runs with the terminal's rights: every public callable in it,\n"
            "imported ones included, becomes a formula.")
        .field("formulas_dir", nb::none(), vk::FieldOpts{.annotation = vk::cached<"pathlib.Path">()})
        .post_init(&choose_directory)
        .method("scan_and_register", &scan_and_register, "registry"_a.none(),
                nb::sig("def scan_and_register(self, registry: object) -> int"),
                "Load every formula file of `formulas_dir` (creating it when missing) and register its\n"
                "callables; answers the number of registrations.")
        .staticmethod("unregister_non_preset", &unregister_non_preset, "registry"_a.none(),
                      nb::sig("def unregister_non_preset(registry: object) -> int"),
                      "Remove every formula that is not a preset; answers how many were removed.")
        .staticmethod("reload_custom_formulas", &reload_custom_formulas, "registry"_a.none(),
                      nb::sig("def reload_custom_formulas(registry: object) -> int"),
                      "Remove the custom formulas, forget their modules and scan the default directory\n"
                      "again; answers the number of registrations of that scan.")
        .staticmethod("list_custom_formulas", &list_custom_formulas, "registry"_a.none(),
                      nb::sig("def list_custom_formulas(registry: object) -> list[str]"),
                      "The registered names that are not presets, in the registry's order.")
        .build();
}
