// The command builder: one declaration per argument gives the field and its DArg.
#include <Python.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <vk/py.hpp>

#include "velkor/cmds/support/command.hpp"
#include "velkor/cmds/support/helpers.hpp"

namespace vk {

namespace {

using namespace nb::literals;

nb::handle iop() {
    return vk::import("velkor.cmds.base").attr("IOp");
}

// Drops at most one leading '*' and one trailing '?': "*args" gives "args" and "price?" gives
// "price". A name without marks comes back as it is.
std::string field_name(std::string_view name) {
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (!name.empty() && name.back() == '?') name.remove_suffix(1);
    return std::string(name);
}

nb::object text_or_none(const char* text) {
    return text ? nb::object(nb::str(text)) : nb::object(nb::none());
}

// Subclasses count too, and so does a frozenset; a tuple does not.
bool is_mutable_container(nb::handle value) {
    return PyList_Check(value.ptr()) || PyDict_Check(value.ptr()) || PyAnySet_Check(value.ptr());
}

// A default the parser stores as it is: a container is copied for each use, so that one
// command changing its list cannot change the next one's default.
nb::object fresh(nb::handle value) {
    // The copy is shallow: a list inside the default is still shared between uses.
    return is_mutable_container(value) ? vk::import("copy").attr("copy")(value) : nb::borrow(value);
}

// The DArg of one declaration for the command `self`.
nb::object make_darg(const Command::ArgSpec& spec, nb::handle self) {
    // An option goes in only when it was declared, so DArg's own default holds for the rest. A
    // fallback of None is a valid handle and is passed on, while errmsg and desc use None to mean
    // "absent". The name keeps its '*' or '?' marks.
    nb::handle darg = vk::import("halvix.dispatch").attr("DArg");
    nb::kwargs options;
    if (spec.verify.is_valid()) options["verify"] = spec.verify;
    if (spec.fallback.is_valid()) options["default"] = fresh(spec.fallback);
    if (!spec.errmsg.is_none()) options["errmsg"] = spec.errmsg;
    if (!spec.desc.is_none()) options["desc"] = spec.desc;
    // Wins over a plain `convert` when both are given. The closure owns a reference to the
    // command.
    if (spec.convert_with_state.is_valid()) {
        // The host is read when a word is converted, not here: argmap() describes a command
        // made without one (the dispatcher's help reads it so).
        const nb::object convert =
            nb::cpp_function([with_state = spec.convert_with_state, command = nb::borrow(self)](
                                 nb::handle words) { return with_state(command.attr("state"), words); });
        return darg(spec.name, convert, **options);
    }
    if (spec.convert.is_valid()) return darg(spec.name, spec.convert, **options);
    return darg(spec.name, **options);
}

// The index just past the next newline, or the text's size on the last line, so a loop stepping by
// it reaches the end.
std::size_t line_end(std::string_view text, std::size_t from) {
    const std::size_t end = text.find('\n', from);
    return end == std::string_view::npos ? text.size() : end + 1;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\n") == std::string_view::npos;
}

// "* name: help" under the part's indent; the help's further lines start under its first.
std::string argument_line(const Command::ArgSpec& spec, std::string_view indent) {
    // The width of `lead` sets the hanging indent: with an indent of 8 and the name "name" it is
    // 16 characters, so later help lines start at column 16.
    const std::string lead = vk::format("{}* {}: ", indent, spec.shown_as);
    std::string line = lead;
    for (const char c : spec.help) {
        line += c;
        if (c == '\n') line.append(lead.size(), ' ');
    }
    return line + '\n';
}

// `help` with the "Arguments" part inserted after its "Usage" part (which ends at a blank line).
std::string with_arguments(std::string_view help, const std::vector<Command::ArgSpec>& args,
                           nb::handle name) {
    const std::size_t usage = help.find("Usage:");
    // With no newline before "Usage:", rfind gives npos and the + 1 wraps to 0, the start of the
    // text.
    const std::size_t usage_line = usage == std::string_view::npos ? usage : help.rfind('\n', usage) + 1;
    std::size_t at = usage == std::string_view::npos ? help.size() : line_end(help, usage);
    while (at < help.size() && !is_blank(help.substr(at, line_end(help, at) - at))) at = line_end(help, at);
    // Reached both when "Usage:" is missing and when the text ends before a blank line.
    if (at == help.size()) {
        throw std::logic_error(
            vk::format("the help text of {} has no Usage part ending in a blank line", name));
    }
    // Steps over the blank line, so the new part starts after it and needs a blank line of its own
    // at its end.
    at = line_end(help, at);
    const std::string_view indent = help.substr(usage_line, usage - usage_line);
    std::string part = vk::format("{}Arguments:\n", indent);
    const std::string item_indent = std::string(indent) + "    ";
    for (const Command::ArgSpec& spec : args) {
        // An argument with neither help nor desc has an empty text here and is left out of the
        // part.
        if (!spec.help.empty()) part += argument_line(spec, item_indent);
    }
    part += '\n';
    std::string text(help.substr(0, at));
    return text.append(part).append(help.substr(at));
}

}  // namespace

Command::Command(nb::handle module, const char* name, std::initializer_list<const char*> words,
                 nb::handle base)
    : module_(nb::borrow(module)),
      record_(module, name, {base.is_valid() ? base : iop()}),
      args_(std::make_shared<std::vector<ArgSpec>>()) {
    // Once per process: every command module's import checks the helpers' face.
    static const bool helpers_checked = (cmd::helpers::require_all(), true);
    (void)helpers_checked;
    for (const char* word : words) words_.append(word);
}

Command& Command::doc(const char* text) {
    record_.doc(text);
    return *this;
}

Command& Command::arg(const char* name, const Arg& opts) {
    const std::string_view marked(name);
    const std::string field = field_name(marked);
    const bool optional = !marked.empty() && marked.back() == '?';
    FieldOpts field_opts{.init = false, .annotation = opts.annotation};
    if (opts.fallback.is_valid() && is_mutable_container(opts.fallback)) {
        // An empty list needs no copying, so `list` itself is the factory; other containers get a
        // factory that copies the declared one at each call.
        nb::object factory =
            PyList_Check(opts.fallback.ptr()) && nb::len(opts.fallback) == 0
                ? nb::object(nb::borrow(vk::builtin("list")))
                : vk::import("functools").attr("partial")(vk::import("copy").attr("copy"), opts.fallback);
        record_.field_factory(field.c_str(), factory, field_opts);
    } else if (opts.fallback.is_valid()) {
        record_.field(field.c_str(), opts.fallback, field_opts);
    } else if (optional) {
        // Only the field gets this None: the stored fallback stays invalid, so make_darg passes no
        // default for a bare "name?".
        record_.field(field.c_str(), nb::none(), field_opts);
    } else {
        record_.field(field.c_str(), field_opts);
    }
    // The values are matched by position, so their order must follow ArgSpec's.
    args_->push_back({std::string(marked), nb::borrow(opts.convert), nb::borrow(opts.convert_with_state),
                      nb::borrow(opts.verify), nb::borrow(opts.fallback), text_or_none(opts.errmsg),
                      text_or_none(opts.desc), opts.shown_as ? opts.shown_as : field,
                      opts.help   ? opts.help
                      : opts.desc ? opts.desc
                                  : ""});
    return *this;
}

Command& Command::gateway() {
    record_.classattr("requires_gateway", nb::bool_(true));
    return *this;
}

nb::object Command::finish() {
    // Done here and not when the help is set, because arguments may be declared after it.
    if (help_) record_.doc(with_arguments(help_, *args_, record_.cls().attr("__name__")).c_str());
    // Captures the shared list and not the builder, which may be gone when argmap() is called.
    // Each call makes new DArgs bound to that `self`.
    record_.method("argmap", [args = args_](nb::handle self) {
        nb::list entries;
        for (const ArgSpec& spec : *args) entries.append(make_darg(spec, self));
        return entries;
    });
    nb::object cls = record_.build();
    nb::object registered = vk::import("velkor.cmds.base").attr("command")("names"_a = words_)(cls);
    // The module gets what the decorator returned, under the built class's own name.
    nb::setattr(module_, nb::str(cls.attr("__name__")).c_str(), registered);
    // A docstring already there is kept, so with several commands in one module the first one
    // finished fills it in. The category is read from `registered`, hence after registration.
    if (module_.attr("__doc__").is_none() && nb::len(words_) > 0) {
        const std::string text =
            vk::format("Command: {}\n\nCategory: {}\n", words_[0], registered.attr("__command_category__"));
        module_.attr("__doc__") = nb::str(text.data(), text.size());
    }
    return registered;
}

}  // namespace vk
