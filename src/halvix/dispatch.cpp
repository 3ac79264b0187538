// The command parsing library: `Op`, the base of every command; `DArg`, one argument of a
// command; `Dispatch`, which finds a command by its word, builds it, fills its arguments
// from the argument text and runs it. It also serves help: each command's argument
// descriptions are what a user sees when asking about a word.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---- the "no default" marker -----------------------------------------------------------

// A descriptor's default may be None, so "no default" needs a value of its own.
struct NoDefault {};

nb::handle g_no_default;  // the module's NO_DEFAULT, which the module keeps alive

nb::handle no_default() {
    return g_no_default;
}

// ---- descriptors -------------------------------------------------------------------------

// A descriptor as the parser reads it.
struct Entry {
    std::string name;       // as written, with its marks
    std::string field;      // the name without "*" and "?"
    nb::str field_name;     // the same, as the attribute name it sets
    bool rest = false;      // "*": takes every remaining word, as a list
    bool optional = false;  // "?": may be left without a word
    nb::object convert, verify, default_value, errmsg, desc;
    bool has_default = false;
};

struct Marks {
    std::string field;
    bool rest;
    bool optional;
};

Marks read_marks(std::string_view name) {
    Marks marks{std::string(name), false, false};
    std::string_view field = name;
    if (!field.empty() && field.front() == '*') {
        marks.rest = true;
        field.remove_prefix(1);
    }
    if (!field.empty() && field.back() == '?') {
        marks.optional = true;
        field.remove_suffix(1);
    }
    marks.field = std::string(field);
    return marks;
}

Entry read_entry(nb::handle darg) {
    Entry entry;
    entry.name = vk::str(darg.attr("name"));
    Marks marks = read_marks(entry.name);
    entry.field = std::move(marks.field);
    entry.field_name = vk::pystr(entry.field);
    entry.rest = marks.rest;
    entry.optional = marks.optional;
    entry.convert = darg.attr("convert");
    entry.verify = darg.attr("verify");
    entry.default_value = darg.attr("default");
    entry.errmsg = darg.attr("errmsg");
    entry.desc = darg.attr("desc");
    entry.has_default = !entry.default_value.is(no_default());
    return entry;
}

std::vector<Entry> read_argmap(nb::handle argmap) {
    std::vector<Entry> entries;
    if (argmap.is_none()) return entries;
    for (nb::handle darg : argmap) entries.push_back(read_entry(darg));
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i].rest) {
            vk::raise(PyExc_ValueError, "argument '{}' takes the remaining words, so it must come last",
                      entries[i].name);
        }
    }
    return entries;
}

void check_descriptor(nb::handle self) {
    nb::object name = self.attr("name");
    vk::expect(name, vk::builtin("str"), "DArg", "name");
    if (read_marks(vk::str(name)).field.empty()) {
        vk::raise(PyExc_ValueError, "DArg name {} names no field", nb::repr(name));
    }
    for (const char* hook : {"convert", "verify"}) {
        nb::object fn = self.attr(hook);
        if (!fn.is_none() && !nb::isinstance<nb::callable>(fn)) {
            vk::raise(PyExc_TypeError, "DArg() argument '{}' must be callable or None, not {}", hook,
                      fn.type().attr("__name__"));
        }
    }
}

// ---- splitting the argument text -------------------------------------------------------

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Words are split at blanks; a double-quoted stretch belongs to its word without the quotes,
// so "" alone is one empty word. An unclosed quote runs to the end of the text. Blanks and
// quotes are ASCII, so they never occur inside the bytes of another character.
nb::list split_words(nb::handle text) {
    const std::string source = vk::str(text);
    nb::list words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (char c : source) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = true;
            in_word = true;
        } else if (is_blank(c)) {
            if (in_word) words.append(vk::pystr(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.append(vk::pystr(word));
    return words;
}

// ---- filling a command -----------------------------------------------------------------

// Why a line was refused, as the user is told.
using Refusal = std::optional<std::string>;

// The argument's own message, where it has one, keeps the word it refused beside it: a refusal
// always names what was typed.
Refusal refused_value(const Entry& entry, std::string reason) {
    if (!entry.errmsg.is_none()) return vk::str(entry.errmsg) + " (" + reason + ")";
    return reason;
}

// Converts and checks one value; a failing conversion or check refuses it. Only errors of
// kind Exception count as a failed conversion: cancellation and interrupts pass through.
Refusal accept(const Entry& entry, nb::object value, nb::object& out) {
    if (!entry.convert.is_none()) {
        try {
            value = entry.convert(value);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return refused_value(entry, vk::format("cannot read {} as {}: {}", nb::repr(value), entry.field,
                                                   nb::str(e.value())));
        }
    }
    if (!entry.verify.is_none()) {
        bool ok = false;
        try {
            ok = nb::cast<bool>(nb::bool_(entry.verify(value)));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (!ok)
            return refused_value(entry, vk::format("{} is not a valid {}", nb::repr(value), entry.field));
    }
    out = std::move(value);
    return std::nullopt;
}

// Fills the command's argument fields from the words, descriptor by descriptor. A "*"
// descriptor takes every remaining word (a default, when there are none, is stored as it
// is; otherwise the conversion gets the whole list, an empty one too). A word no descriptor
// takes refuses the line: "vinquol dark light" names two styles, and running it with the
// first alone would do what was not asked.
Refusal fill(nb::handle command, const std::vector<Entry>& entries, const nb::list& words) {
    const std::size_t count = nb::len(words);
    std::size_t next = 0;
    for (const Entry& entry : entries) {
        nb::object value;
        if (entry.rest) {
            nb::list taken;
            for (; next < count; ++next) taken.append(words[next]);
            if (nb::len(taken) == 0 && entry.has_default) {
                value = entry.default_value;
            } else if (Refusal why = accept(entry, taken, value)) {
                return why;
            }
        } else if (next < count) {
            if (Refusal why = accept(entry, words[next++], value)) return why;
        } else if (entry.has_default) {
            value = entry.default_value;
        } else if (entry.optional) {
            value = nb::none();
        } else {
            return vk::format("missing {}", entry.field);
        }
        nb::setattr(command, entry.field_name, value);
    }
    if (next < count) {
        nb::list surplus;
        for (; next < count; ++next) surplus.append(nb::repr(words[next]));
        return vk::format("{} {}", nb::len(surplus) == 1 ? "unexpected word" : "unexpected words",
                          nb::str(", ").attr("join")(surplus));
    }
    return std::nullopt;
}

nb::object argmap_of(nb::handle command) {
    if (!nb::hasattr(command, "argmap")) return nb::list();
    return command.attr("argmap")();
}

// ---- Dispatch --------------------------------------------------------------------------

// totalOps: every word of the map -> its class; fullOps: each class under the first word
// it stands under (its primary word).
void index_ops(nb::handle self) {
    nb::dict full;
    nb::dict total;
    nb::object seen = vk::builtin("set")();
    nb::object ops = self.attr("ops");
    for (nb::handle category : ops) {
        nb::object words = ops[category];
        for (nb::handle word : words) {
            nb::object cls = words[word];
            total[word] = cls;
            if (!nb::cast<bool>(seen.attr("__contains__")(cls))) {
                seen.attr("add")(cls);
                full[word] = cls;
            }
        }
    }
    self.attr("fullOps") = full;
    self.attr("totalOps") = total;
}

// The command class for `word`, or an invalid object when no command answers to it.
nb::object find_command(nb::handle self, nb::handle word) {
    const nb::object total = self.attr("totalOps");
    return vk::dict_find(total, word).value_or(nb::object());
}

vk::Coro runop(nb::object self, nb::object word, nb::object text, nb::object state, nb::object refused) {
    vk::expect(text, vk::builtin("str"), "runop", "text");
    const nb::object cls = find_command(self, word);
    if (!cls.is_valid()) co_return nb::none();
    nb::object command = cls(state);
    const std::vector<Entry> entries = read_argmap(argmap_of(command));
    if (Refusal why = fill(command, entries, split_words(text))) {
        vk::log::warning("[{}] {}. See help for usage.", word, *why);
        co_return refused;
    }
    co_return co_await command.attr("run")();
}

// ---- help ------------------------------------------------------------------------------

std::string usage_of(const std::string& word, const std::vector<Entry>& entries) {
    std::string line = word;
    for (const Entry& entry : entries) {
        if (entry.rest) {
            line += " [" + entry.field + "...]";
        } else if (entry.has_default || entry.optional) {
            line += " [" + entry.field + "]";
        } else {
            line += " <" + entry.field + ">";
        }
    }
    return line;
}

// The class's own help text; dataclasses invent "Name(fields...)" when there is none.
std::optional<std::string> description_of(nb::handle cls) {
    nb::object doc = nb::getattr(cls, "__doc__", nb::none());
    if (!nb::isinstance<nb::str>(doc)) return std::nullopt;
    std::string text = vk::str(vk::import("inspect").attr("cleandoc")(doc));
    const std::string invented = vk::str(cls.attr("__name__")) + "(";
    if (text.empty() || text.starts_with(invented)) return std::nullopt;
    return text;
}

// The descriptors, read from a command made without a host: argmap() describes the
// arguments and, by the command contract, needs nothing else of the command.
std::optional<std::vector<Entry>> entries_of(nb::handle cls) {
    try {
        nb::object blank = cls.attr("__new__")(cls);
        return read_argmap(argmap_of(blank));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

std::string words_of(nb::handle self, nb::handle cls) {
    std::string words;
    nb::dict total = nb::borrow<nb::dict>(self.attr("totalOps"));
    for (auto [word, owner] : total) {
        if (!owner.is(cls)) continue;
        if (!words.empty()) words += ", ";
        words += vk::str(word);
    }
    return words;
}

// Whether a description has a "Usage:" section of its own.
bool has_own_usage(std::string_view description) {
    std::size_t start = 0;
    while (start <= description.size()) {
        std::size_t end = description.find('\n', start);
        if (end == std::string_view::npos) end = description.size();
        std::string_view line = description.substr(start, end - start);
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.starts_with("Usage:")) return true;
        start = end + 1;
    }
    return false;
}

// The usage part a class carries beside its description (`__usage__`), made from the same
// declarations as its argmap().
std::optional<std::string> usage_part_of(nb::handle cls) {
    nb::object usage = nb::getattr(cls, "__usage__", nb::none());
    if (!nb::isinstance<nb::str>(usage)) return std::nullopt;
    return vk::str(usage.attr("rstrip")());
}

// The command's words, its description, and a usage line with the arguments the parser
// fills (each with its description and default, where it has them), or the usage part the
// class carries. A description with its own usage section stands alone: a generated line
// beside it would only contradict it.
std::string command_help(nb::handle self, const std::string& word, nb::handle cls) {
    std::string text = words_of(self, cls);
    const std::optional<std::string> description = description_of(cls);
    if (description) {
        text += "\n\n" + *description;
        if (has_own_usage(*description)) return text;
    }
    if (const std::optional<std::string> usage = usage_part_of(cls)) return text + "\n\n" + *usage;
    std::optional<std::vector<Entry>> entries = entries_of(cls);
    if (!entries) return text + "\n\nArguments: not available";
    text += "\n\nUsage: " + usage_of(word, *entries);
    for (const Entry& entry : *entries) {
        if (entry.desc.is_none() && !entry.has_default) continue;
        text += "\n    " + entry.field + (entry.rest ? "..." : "");
        if (!entry.desc.is_none()) text += ": " + vk::str(entry.desc);
        if (entry.has_default) text += " (default: " + vk::str(nb::repr(entry.default_value)) + ")";
    }
    return text;
}

// The first line of a command's description that is not a section heading ("Usage:"), or
// nothing.
std::string summary_of(nb::handle cls) {
    const std::optional<std::string> description = description_of(cls);
    if (!description) return {};
    std::size_t start = 0;
    while (start < description->size()) {
        std::size_t end = description->find('\n', start);
        if (end == std::string::npos) end = description->size();
        std::string_view line = std::string_view(*description).substr(start, end - start);
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (!line.empty() && !line.ends_with(':')) return std::string(line);
        start = end + 1;
    }
    return {};
}

// Every command by category: a heading per category, then a line per command with its
// words and the first line of its description, the descriptions in one column.
std::string listing(nb::handle self) {
    std::string text;
    nb::object ops = self.attr("ops");
    for (nb::handle category : ops) {
        std::vector<std::pair<std::string, std::string>> rows;  // words, summary
        nb::set seen;
        for (auto [word, cls] : nb::borrow<nb::dict>(ops[category])) {
            if (seen.contains(cls)) continue;
            seen.add(cls);
            rows.emplace_back(words_of(self, cls), summary_of(cls));
        }
        std::size_t width = 0;
        for (const auto& row : rows) width = std::max(width, row.first.size());
        if (!text.empty()) text += "\n";
        text += vk::str(category) + ":";
        for (const auto& [words, summary] : rows) {
            text += "\n  " + words;
            if (!summary.empty()) text += std::string(width - words.size() + 2, ' ') + summary;
        }
    }
    return text;
}

nb::object help(nb::handle self, nb::object word) {
    if (word.is_none()) return vk::pystr(listing(self));
    vk::expect(word, vk::builtin("str"), "help", "word");
    const nb::object cls = find_command(self, word);
    if (!cls.is_valid()) return nb::none();
    return vk::pystr(command_help(self, vk::str(word), cls));
}

}  // namespace

VK_MODULE(dispatch, m) {
    m.doc() =
        "Command parsing: `Op` is the base of every command, `DArg` describes one argument, and "
        "`Dispatch` runs a command line by its word.";

    nb::class_<NoDefault>(m, "_NoDefault").def("__repr__", [](const NoDefault&) { return "NO_DEFAULT"; });
    m.attr("NO_DEFAULT") = nb::cast(NoDefault{});
    g_no_default = m.attr("NO_DEFAULT");

    m.def(
        "split_words",
        [](nb::handle text) {
            vk::expect(text, vk::builtin("str"), "split_words", "text");
            return split_words(text);
        },
        "text"_a.none(),
        "The words of an argument text as `Dispatch.runop` splits it: at blanks, a double-quoted "
        "stretch belonging to its word without the quotes (\"\" alone is one empty word).");

    vk::Record(m, "Op")
        .doc(
            "Base of every command: built with its host alone; `argmap()` lists its arguments and "
            "the coroutine `run()` does its work.")
        .method(
            "argmap", [](nb::handle) { return nb::list(); }, "The command's arguments: none.")
        .build();

    const nb::handle str_type = vk::builtin("str");
    vk::Record(m, "DArg")
        .doc(
            "One argument of a command.\n\n"
            "`name` is the field it fills: a plain name takes one word, a leading \"*\" (last "
            "argument only) takes every remaining word as a list, a trailing \"?\" makes the word "
            "optional. `convert` (also the second positional argument) makes the stored value from "
            "the word, or from the whole list; `verify` checks the converted value; `default` is "
            "stored unconverted when no word is left; `errmsg` is shown when a value is refused; "
            "`desc` is the help text.")
        .field("name", vk::FieldOpts{.annotation = str_type})
        .field("convert", nb::none())
        .field("verify", nb::none(), vk::FieldOpts{.kw_only = true})
        .field("default", m.attr("NO_DEFAULT"), vk::FieldOpts{.kw_only = true})
        .field("errmsg", nb::none(), vk::FieldOpts{.kw_only = true})
        .field("desc", nb::none(), vk::FieldOpts{.kw_only = true})
        .post_init(&check_descriptor)
        .property(
            "field", [](nb::handle self) { return vk::pystr(read_marks(vk::str(self.attr("name"))).field); },
            "The field this argument fills: the name without its marks.")
        .property(
            "rest", [](nb::handle self) { return read_marks(vk::str(self.attr("name"))).rest; },
            "True when the argument takes every remaining word.")
        .property(
            "optional",
            [](nb::handle self) {
                const std::string name = vk::str(self.attr("name"));
                return read_marks(name).optional || !self.attr("default").is(no_default());
            },
            "True when the argument may be left without a word.")
        .build();

    vk::Record(m, "Dispatch")
        .doc(
            "Runs command lines over an operation map (category -> word -> command class).\n\n"
            "`totalOps` maps every word to its class, `fullOps` each class's primary word.")
        .field("ops")
        .post_init(&index_ops)
        .coroutine("runop", &runop, "word"_a.none(), "text"_a.none(), "state"_a.none(), nb::kw_only(),
                   "refused"_a.none() = nb::none(),
                   "Builds the command for `word` with `state`, fills its arguments from `text` and "
                   "answers what its `run()` answers. An unknown word answers None; a line whose "
                   "arguments do not fit answers `refused` (None unless given) without running.")
        .method("help", &help, "word"_a.none() = nb::none(),
                "Help on `word` (its description, usage and argument texts), or the list of every "
                "word by category when no word is given; None for an unknown word.")
        .build();
}
