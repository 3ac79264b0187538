// The command builder: one declaration per argument gives the field and its DArg.
#include <Python.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <vk/py.hpp>

#include "velkor/cmds/kit/command.hpp"
#include "velkor/cmds/kit/helpers.hpp"

namespace cmd {

namespace {

using namespace nb::literals;

// velkor.cmds.base (IOp, the registration) stands on the runtime alone: the kit imports it, and
// it never links the kit.
nb::handle iop() {
    return vk::import("velkor.cmds.base").attr("IOp");
}

std::string field_name(std::string_view name) {
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (!name.empty() && name.back() == '?') name.remove_suffix(1);
    return std::string(name);
}

nb::object text_or_none(const char* text) {
    return text ? nb::object(nb::str(text)) : nb::object(nb::none());
}

bool is_mutable_container(nb::handle value) {
    return PyList_Check(value.ptr()) || PyDict_Check(value.ptr()) || PyAnySet_Check(value.ptr());
}

// A default the parser stores as it is: a container is copied for each use, so that one
// command changing its list cannot change the next one's default.
nb::object fresh(nb::handle value) {
    return is_mutable_container(value) ? vk::import("copy").attr("copy")(value) : nb::borrow(value);
}

// The DArg of one declaration for the command `self`.
nb::object make_darg(const Command::ArgSpec& spec, nb::handle self) {
    nb::handle darg = vk::import("halvix.dispatch").attr("DArg");
    nb::kwargs options;
    if (spec.verify.is_valid()) options["verify"] = spec.verify;
    if (spec.fallback.is_valid()) options["default"] = fresh(spec.fallback);
    if (!spec.errmsg.is_none()) options["errmsg"] = spec.errmsg;
    if (!spec.desc.is_none()) options["desc"] = spec.desc;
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

std::size_t line_end(std::string_view text, std::size_t from) {
    const std::size_t end = text.find('\n', from);
    return end == std::string_view::npos ? text.size() : end + 1;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\n") == std::string_view::npos;
}

// "* name: help" under the part's indent; the help's further lines start under its first.
std::string argument_line(const Command::ArgSpec& spec, std::string_view indent) {
    const std::string lead = vk::format("{}* {}: ", indent, spec.shown_as);
    std::string line = lead;
    for (const char c : spec.help) {
        line += c;
        if (c == '\n') line.append(lead.size(), ' ');
    }
    return line + '\n';
}

// The start of the first blank line from `from` on (npos when there is none): where the
// paragraph that holds `from` ends.
std::size_t blank_after(std::string_view text, std::size_t from) {
    for (std::size_t at = from; at < text.size(); at = line_end(text, at)) {
        if (is_blank(text.substr(at, line_end(text, at) - at))) return at;
    }
    return std::string_view::npos;
}

// The blanks before the first heading from `from` on ("    " when none follows).
std::string_view heading_indent(std::string_view text, std::size_t from) {
    for (std::size_t at = from; at < text.size(); at = line_end(text, at)) {
        const std::string_view line = text.substr(at, line_end(text, at) - at);
        if (!is_blank(line)) return line.substr(0, line.find_first_not_of(' '));
    }
    return "    ";
}

bool is_optional(const Command::ArgSpec& spec) {
    return spec.name.back() == '?' || spec.fallback.is_valid();
}

// "word <name> [optional] [rest...]": the arguments in the order the parser fills them, each
// under its shown name; a word list ends in "..." and is in brackets, as the parser takes no
// words for it too.
std::string usage_line(nb::handle word, const std::vector<Command::ArgSpec>& args) {
    std::string line = vk::str(nb::str(word));
    for (const Command::ArgSpec& spec : args) {
        if (spec.name.front() == '*') {
            line += vk::format(" [{}...]", spec.shown_as);
        } else {
            line +=
                is_optional(spec) ? vk::format(" [{}]", spec.shown_as) : vk::format(" <{}>", spec.shown_as);
        }
    }
    return line;
}

// A blank line, then the "Arguments" part under `indent`.
std::string arguments_part(const std::vector<Command::ArgSpec>& args, std::string_view indent) {
    std::string part = vk::format("\n{}Arguments:\n", indent);
    const std::string item_indent = std::string(indent) + "    ";
    for (const Command::ArgSpec& spec : args) {
        if (!spec.help.empty()) part += argument_line(spec, item_indent);
    }
    return part;
}

// The "Usage" part (and the "Arguments" part, where an argument has help) of a command whose
// class text the kit does not write: the help display shows it under that text.
std::string usage_part(nb::handle word, const std::vector<Command::ArgSpec>& args) {
    std::string part = vk::format("Usage:\n    {}\n", usage_line(word, args));
    for (const Command::ArgSpec& spec : args) {
        if (spec.help.empty()) continue;
        part += arguments_part(args, "");
        break;
    }
    return part;
}

// `help` with the "Arguments" part inserted after its "Usage" part (which ends at a blank
// line). A text without a "Usage" part gets one after its summary, with the line
// usage_line() makes: its text is the command's own, so its usage follows the declarations.
std::string with_arguments(std::string_view help, const std::vector<Command::ArgSpec>& args, nb::handle name,
                           nb::handle word) {
    const std::size_t usage = help.find("Usage:");
    const std::size_t at = blank_after(help, usage == std::string_view::npos ? 0 : line_end(help, usage));
    if (at == std::string_view::npos) {
        throw std::logic_error(vk::format("the help text of {} has no blank line after its {}", name,
                                          usage == std::string_view::npos ? "summary" : "Usage part"));
    }
    std::string text(help.substr(0, at));
    if (usage == std::string_view::npos) {
        const std::string_view indent = heading_indent(help, at);
        text += vk::format("\n{}Usage:\n{}    {}\n", indent, indent, usage_line(word, args));
        text += arguments_part(args, indent);
    } else {
        const std::size_t line_start = help.rfind('\n', usage) + 1;
        text += arguments_part(args, help.substr(line_start, usage - line_start));
    }
    return text.append(help.substr(at));
}

}  // namespace

Command::Command(nb::handle module, const char* name, std::initializer_list<const char*> words,
                 nb::handle base)
    : module_(nb::borrow(module)),
      record_(module, name, {base.is_valid() ? base : iop()}),
      args_(std::make_shared<std::vector<ArgSpec>>()) {
    // Once per process: every command module's import checks the helpers' face.
    static const bool helpers_checked = (helpers::require_all(), true);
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
    vk::FieldOpts field_opts{.init = false, .annotation = opts.annotation};
    if (opts.fallback.is_valid() && is_mutable_container(opts.fallback)) {
        nb::object factory =
            PyList_Check(opts.fallback.ptr()) && nb::len(opts.fallback) == 0
                ? nb::object(nb::borrow(vk::builtin("list")))
                : vk::import("functools").attr("partial")(vk::import("copy").attr("copy"), opts.fallback);
        record_.field_factory(field.c_str(), factory, field_opts);
    } else if (opts.fallback.is_valid()) {
        record_.field(field.c_str(), opts.fallback, field_opts);
    } else if (optional) {
        record_.field(field.c_str(), nb::none(), field_opts);
    } else {
        record_.field(field.c_str(), field_opts);
    }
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
    const nb::object word =
        nb::len(words_) > 0 ? nb::object(words_[0]) : nb::object(record_.cls().attr("__name__"));
    if (help_) record_.doc(with_arguments(help_, *args_, record_.cls().attr("__name__"), word).c_str());
    record_.method("argmap", [args = args_](nb::handle self) {
        nb::list entries;
        for (const ArgSpec& spec : *args) entries.append(make_darg(spec, self));
        return entries;
    });
    nb::object cls = record_.build();
    // Each argument's name in the help text, by field: what a usage line's placeholders are
    // checked against. Set on the built class so that it is no dataclass field.
    nb::dict shown;
    for (const ArgSpec& spec : *args_) shown[field_name(spec.name).c_str()] = spec.shown_as.c_str();
    nb::setattr(cls, "__shown_as__", shown);
    // A class text given as it stands (.doc()) and without a usage of its own: the usage the
    // declarations make goes beside it, for the help display, and the text stays as given.
    const nb::object doc = nb::getattr(cls, "__doc__", nb::none());
    if (!help_ && !args_->empty() && nb::isinstance<nb::str>(doc) && !vk::contains(doc, nb::str("Usage:"))) {
        const std::string part = usage_part(word, *args_);
        nb::setattr(cls, "__usage__", nb::str(part.data(), part.size()));
    }
    nb::object registered = vk::import("velkor.cmds.base").attr("command")("names"_a = words_)(cls);
    nb::setattr(module_, nb::str(cls.attr("__name__")).c_str(), registered);
    if (module_.attr("__doc__").is_none() && nb::len(words_) > 0) {
        const std::string text =
            vk::format("Command: {}\n\nCategory: {}\n", words_[0], registered.attr("__command_category__"));
        module_.attr("__doc__") = nb::str(text.data(), text.size());
    }
    return registered;
}

}  // namespace cmd
