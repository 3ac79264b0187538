// The spine of the command system: the base record type `IOp` of every command, the
// registration decorator `command` and the registry `_COMMAND_REGISTRY` it fills. It stands on
// the runtime alone: the command kit, which builds every command on IOp, imports it.
#include <string>
#include <vector>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

std::string class_name(nb::handle cls) {
    return vk::str(cls.attr("__name__"));
}

bool assertions_enabled() {
    return nb::cast<int>(vk::import("sys").attr("flags").attr("optimize")) == 0;
}

// ---- IOp -------------------------------------------------------------------------------

// Refuses a command that needs a gateway when the host has none, before anything of the
// command runs, and hands the command the host's broker client and cache.
void check_and_borrow_host(nb::handle self) {
    nb::object state = self.attr("state");
    if (assertions_enabled() && !vk::truthy(state)) vk::raise_object(nb::handle(PyExc_AssertionError)());
    if (vk::truthy(self.attr("requires_gateway")) && !vk::truthy(state.attr("connected"))) {
        vk::raise(PyExc_ConnectionError,
                  "Command '{}' requires a live market data gateway (e.g. --ibkr). "
                  "Start velkor with --ibkr to enable this command.",
                  class_name(self.type()));
    }
    self.attr("ib") = state.attr("ib");
    self.attr("cache") = state.attr("cache");
}

// Runs another command by word through the host's dispatcher, with the host's opstate as
// its state. Returns the dispatcher's coroutine unawaited: the caller awaits it.
nb::object runoplive(nb::handle self, nb::object cmd, nb::object args) {
    nb::object state = self.attr("state");
    nb::object dispatch = state.attr("dispatch");
    nb::object opstate = state.attr("opstate");
    return dispatch.attr("runop")(cmd, args, opstate);
}

// runoplive for a line whose answer its caller shows no one: its refusal is logged
// (Dispatch.runopUnattended).
nb::object runop_unattended(nb::handle self, nb::object cmd, nb::object args) {
    nb::object state = self.attr("state");
    return state.attr("dispatch").attr("runopUnattended")(cmd, args, state.attr("opstate"));
}

nb::object task_create(nb::handle self, nb::args args, nb::kwargs kwargs) {
    return self.attr("state").attr("task_create")(*args, **kwargs);
}

// ---- registration ----------------------------------------------------------------------

// The category of a class without an explicit one: the CATEGORY of the package
// velkor.cmds.<category> that holds its module.
nb::object category_from_package(nb::handle cls) {
    const std::string name = class_name(cls);
    nb::object parts = nb::str(cls.attr("__module__")).attr("split")(".");
    if (nb::len(parts) <= 2 || !nb::str(parts[0]).equal(nb::str("velkor")) ||
        !nb::str(parts[1]).equal(nb::str("cmds"))) {
        vk::raise(PyExc_ValueError, "Command {} must be in velkor.cmds.<category> package structure", name);
    }
    const std::string package_path = vk::str(nb::str(".").attr("join")(parts[nb::slice(0, 3, 1)]));
    nb::object package;
    try {
        package = nb::module_::import_(package_path.c_str());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        vk::raise_while_handling(
            PyExc_ValueError, vk::format("Cannot import category package {} for {}", package_path, name), e);
    }
    nb::object category = nb::getattr(package, "CATEGORY", nb::none());
    if (category.is_none()) {
        vk::raise(PyExc_ValueError, "Category package {} must define CATEGORY constant", package_path);
    }
    return category;
}

nb::object register_class(nb::object names, nb::object category, nb::object cls) {
    if (category.is_none()) category = category_from_package(cls);
    nb::setattr(cls, "__command_category__", category);
    nb::setattr(cls, "__command_names__", names);
    vk::module_global("_COMMAND_REGISTRY").attr("append")(cls);
    return cls;
}

nb::object command(nb::object names, nb::object category) {
    // Exactly str: a subclass could change how the category compares and hashes in OP_MAP.
    if (!category.is_none() && !category.type().is(vk::builtin("str")))
        vk::refuse_type(category, "str", "command", "category", vk::allow_none);
    if (nb::isinstance<nb::str>(names)) {
        nb::list one;
        one.append(names);
        names = one;
    }
    return nb::cpp_function(
        [names, category](nb::object cls) { return register_class(names, category, std::move(cls)); },
        nb::name("decorator"), "cls"_a,
        "Registers the class under the words and category given to command(); returns the class.");
}

}  // namespace

VK_MODULE(base, m) {
    m.doc() =
        "The command base class `IOp`, the registration decorator `command` and the registry "
        "`_COMMAND_REGISTRY` of every registered command class.";

    nb::handle op = vk::import("halvix.dispatch").attr("Op");
    vk::Record(m, "IOp", {op})
        .doc(
            "Base class of every command.\n\n"
            "A command class derives from IOp, is registered with `command`, lists its arguments "
            "in `argmap()` and does its work in the coroutine `run()`. `state` is the host; a "
            "class that needs a connected gateway sets `requires_gateway` to true. While the "
            "command is built, `ib` and `cache` are taken from the host.")
        .field("state", vk::FieldOpts{.annotation = nb::str("VUZADevovidEdi")})
        .classattr("requires_gateway", nb::bool_(false))
        .post_init(&check_and_borrow_host)
        .method("runoplive", &runoplive, "cmd"_a.none(), "args"_a.none() = "",
                "Runs another command by word through the host's dispatcher, with the host's "
                "opstate; returns the awaitable of its answer.")
        .method("runopunattended", &runop_unattended, "cmd"_a.none(), "args"_a.none() = "",
                "As runoplive, for a line whose answer the caller shows no one: its refusal, or a "
                "word that names nothing, is logged at error level naming the line.")
        .method("task_create", &task_create, "Starts a background task through the host.")
        .build();

    m.attr("_COMMAND_REGISTRY") = nb::list();
    m.def("command", &command, "names"_a.none(), "category"_a.none() = nb::none(),
          "Builds the class decorator that registers a command class.\n\n"
          "`names` is the command's word (a text) or its words (a list); `category` is taken from "
          "the CATEGORY of the class's package velkor.cmds.<category> unless given.");
}
