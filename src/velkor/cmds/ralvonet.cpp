// The command set: loading this module loads every command module in a fixed order (each
// registers its class as it loads), then folds the registry into OP_MAP.
#include <initializer_list>
#include <string>

#include <vk/vk.hpp>

namespace nb = nanobind;

namespace {

// The complete command set in load order (the table src/velkor/cmds/command_set.txt): each
// category package, then its command modules. Loading follows this table, and so do the registry
// and OP_MAP. A module that is missing stops the load with the import system's own error: a
// terminal without one of its commands is broken.
struct Category {
    const char* package;
    std::initializer_list<const char*> commands;
};

const Category kCommandSet[] = {
#include <velkor/cmds/command_set.inc>
};

nb::object class_name(nb::handle cls) {
    return cls.attr("__name__");
}

// Folds the registry into category -> word -> class, refusing any word claimed twice.
nb::dict build_op_map() {
    nb::dict result;
    nb::dict owners;  // word -> (category, class) of its first claim
    nb::object registry = vk::module_global("_COMMAND_REGISTRY");
    for (nb::handle cls : nb::list(registry)) {
        nb::object category = cls.attr("__command_category__");
        if (!result.contains(category)) result[category] = nb::dict();
        nb::dict words = nb::borrow<nb::dict>(result[category]);
        for (nb::handle word : cls.attr("__command_names__")) {
            if (words.contains(word)) {
                vk::raise(PyExc_ValueError, "Duplicate command name '{}' in category '{}': {} and {}", word,
                          category, class_name(words[word]), class_name(cls));
            }
            if (owners.contains(word)) {
                nb::object owner = owners[word];
                vk::raise(PyExc_ValueError,
                          "Duplicate command name '{}' across categories:\n  - {}: {}\n  - {}: {}", word,
                          owner[0], class_name(owner[1]), category, class_name(cls));
            }
            owners[word] = nb::make_tuple(category, cls);
            words[word] = cls;
        }
    }
    return result;
}

}  // namespace

VK_MODULE(ralvonet, m) {
    m.doc() = "The operation map OP_MAP (category -> command word -> command class) of every command.";

    nb::module_ base = nb::module_::import_("velkor.cmds.base");
    m.attr("_COMMAND_REGISTRY") = base.attr("_COMMAND_REGISTRY");
    m.attr("IOp") = base.attr("IOp");
    m.attr("command") = base.attr("command");
    m.attr("Dispatch") = nb::module_::import_("velkor.cmds.dispatch").attr("Dispatch");

    nb::list table;
    for (const Category& category : kCommandSet) {
        const std::string package = std::string("velkor.cmds.") + category.package;
        nb::module_::import_(package.c_str());
        table.append(package);
        for (const char* command : category.commands) {
            const std::string name = package + "." + command;
            nb::module_::import_(name.c_str());
            table.append(name);
        }
    }
    m.attr("_IMPORT_TABLE") = nb::tuple(table);

    nb::list all;
    for (const char* name : {"OP_MAP", "Dispatch", "IOp", "command", "build_op_map"}) all.append(name);
    m.attr("__all__") = all;
    m.def("build_op_map", &build_op_map,
          "Builds a new operation map from the registry as it stands: category -> word -> class. "
          "Raises ValueError for a word claimed twice.");
    m.attr("OP_MAP") = build_op_map();
}
