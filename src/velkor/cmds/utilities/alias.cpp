// The alias store and the `alias` command: built-in aliases, user aliases kept in
// ~/.velkor/aliases.json, and the command that lists, runs, defines and deletes them.
//
// The user file lies always under the home directory (the data directory setting does not
// move it) and is read afresh at every look-up; module globals (ALIASES_FILE,
// _BUILTIN_ALIASES) are read at call time, so tests can point them elsewhere. The file is
// replaced in one step (vk::write_file_atomically through a temporary of its own beside it),
// and each definition or deletion reads, changes and replaces it under the advisory lock
// aliases.lock, so terminals changing aliases at once lose none of each other's changes. A
// file that exists but cannot be read as a JSON object is never overwritten: definitions and
// deletions answer an error until the user fixes or removes it. The file is read as a regular
// file of at most MAX_FILE_BYTES at every reading (vk::read_regular_file).
//
// An alias that runs aliases (a chain) reads the file once, at its first link: the later
// links use that reading (the context variable _CHAIN), and a chain longer than _MAX_DEPTH
// answers an error instead of going deeper.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Define, list, and execute command aliases.

    Usage:
        alias                           List all aliases
        alias <name>                    Execute an alias
        alias <name> <command...>       Create or update an alias
        alias <name> ""                 Delete a custom alias

    Template variables (set mode only):
        $1..$9   Positional arguments substituted when the alias is executed
        $@       All arguments joined by spaces

    Returns:
        If no name:
            - aliases: Merged builtin + custom aliases
            - builtin: List of builtin-only alias names
            - custom: List of user-defined alias names
            - action: "list"
        If name only:
            - alias: Executed alias name
            - command: Resolved command string (after template substitution)
            - result: Execution result from the target command
            - action: "execute"
        If name + command:
            - alias: Created/updated alias name
            - command: Stored command string
            - action: "set"
        If name + empty command:
            - alias: Removed alias name
            - action: "delete"

    Notes:
        Custom aliases are persisted to ~/.velkor/aliases.json.
        A custom alias with the same name as a builtin overrides it.
        Delete a custom alias to restore the builtin.
        Template variables ($1, $2, $@) are only substituted when
        arguments are passed at execution time. Builtin :1/:2* syntax
        is resolved by the target command (fast), not by alias.

    Examples:
        # List all aliases
        alias

        # Execute an alias
        alias buy-spx

        # Create a custom alias
        alias daytrade "buy AAPL 100"

        # Create with template variables
        alias scan-range "scan $1 $2"

        # Execute with template substitution
        alias scan-range AAPL MSFT

        # Delete a custom alias (builtin with same name reappears)
        alias daytrade ""
    )";

nb::dict builtin_aliases() {
    return nb::borrow<nb::dict>(vk::module_global("_BUILTIN_ALIASES"));
}

nb::dict merged_view(nb::handle custom) {
    nb::dict merged = nb::borrow<nb::dict>(builtin_aliases().attr("copy")());
    merged.attr("update")(custom);
    return merged;
}

// ---- the user alias file -------------------------------------------------------------

// The path as os.fspath gives it: what messages show.
nb::object alias_path() {
    return vk::import("os").attr("fspath")(vk::module_global("ALIASES_FILE"));
}

bool file_exists(nb::handle path) {
    return vk::truthy(vk::import("os.path").attr("exists")(path));
}

// The whole file as text, read as a regular file of at most MAX_FILE_BYTES (a FIFO, a link to
// /dev/zero or a file of hundreds of megabytes is refused, not read). Raises OSError (with the
// path and the cause) or UnicodeDecodeError.
nb::object read_text(nb::handle path) {
    const long long most = *vk::bound_setting("MAX_FILE_BYTES", {.least = 1});
    return vk::read_regular_file(path, most).attr("decode")("utf-8");
}

// What reading the file gave: nothing (no file), its parsed JSON value, or why it failed.
struct UserFile {
    bool exists = false;
    nb::object value;
    std::optional<std::string> failure;
};

// File-system errors, undecodable text and text that is not JSON are failures; anything
// else propagates.
UserFile read_user_file() {
    const nb::object path = alias_path();
    UserFile file;
    if (!file_exists(path)) return file;
    file.exists = true;
    try {
        file.value = vk::import("json").attr("loads")(read_text(path));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError))
            throw;
        file.failure = vk::str(e.value());
    }
    return file;
}

// Why the file may not be replaced: it exists but holds no alias map we could read, and
// a save would wipe what it holds.
std::optional<std::string> unreadable_reason() {
    UserFile file = read_user_file();
    if (file.failure) return file.failure;
    if (file.exists && !nb::isinstance<nb::dict>(file.value))
        return std::string("it does not hold a JSON object");
    return std::nullopt;
}

// An error answer of this command: the text and "action": "error".
template <typename... Args>
nb::dict alias_error(std::string_view fmt, Args&&... args) {
    nb::dict answer = product::error_answer(fmt, std::forward<Args>(args)...);
    answer["action"] = "error";
    return answer;
}

nb::object refuse_change(const std::string& reason) {
    return alias_error(
        "Alias file {} could not be read ({}); it was left unchanged. Fix or remove it, then try again.",
        alias_path(), reason);
}

// ---- module functions and the store --------------------------------------------------

// The chain being run in this task: (links so far, the user aliases read at its start), or
// None outside a chain.
nb::object running_chain() {
    return vk::module_global("_CHAIN").attr("get")();
}

bool is_alias(nb::object name) {
    vk::expect(name, vk::builtin("str"), "is_alias", "name");
    if (builtin_aliases().contains(name)) return true;
    if (nb::object chain = running_chain(); !chain.is_none()) return vk::contains(chain[1], name);
    UserFile file = read_user_file();
    if (!file.exists || file.failure) return false;
    return nb::isinstance<nb::dict>(file.value) && nb::borrow<nb::dict>(file.value).contains(name);
}

nb::dict load_custom(nb::handle) {
    nb::dict custom;
    UserFile file = read_user_file();
    if (!file.exists) return custom;
    if (file.failure) {
        vk::log::warning("Failed to load aliases.json: {}", *file.failure);
        return custom;
    }
    if (!nb::isinstance<nb::dict>(file.value)) return custom;
    for (auto [name, text] : nb::borrow<nb::dict>(file.value)) {
        if (nb::isinstance<nb::str>(text)) custom[name] = text;
    }
    return custom;
}

// The file's bytes: JSON text in UTF-8. A lone surrogate (read from a "\ud800" escape, or
// from input that was not UTF-8) has no UTF-8 form, so it is written as its JSON escape and
// reads back the same.
nb::bytes encoded_json(nb::handle data) {
    nb::object text = vk::import("json").attr("dumps")(data, "indent"_a = 2, "ensure_ascii"_a = false);
    try {
        return nb::borrow<nb::bytes>(text.attr("encode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    }
    const nb::object escape = nb::cpp_function([](nb::handle match) {
        const long code = nb::cast<long>(vk::builtin("ord")(match.attr("group")()));
        return nb::str("\\u{:04x}").attr("format")(code);
    });
    text = vk::module_global("_RE_SURROGATE").attr("sub")(escape, text);
    return nb::borrow<nb::bytes>(text.attr("encode")("utf-8"));
}

// Replaces the file in one step through a temporary of its own, so a crash leaves the old
// file or the new one, and writers at once never share a temporary. The fixed temporary
// aliases.tmp of earlier versions is removed when one was left behind.
void save_custom(nb::handle, nb::object data) {
    const nb::object path = alias_path();
    nb::object target = vk::import("pathlib").attr("Path")(path);
    target.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    const nb::bytes encoded = encoded_json(data);
    vk::write_file_atomically(path, std::string_view(encoded.c_str(), encoded.size()));
    try {
        target.attr("with_suffix")(".tmp").attr("unlink")("missing_ok"_a = true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Held around each read-change-replace of the file.
struct ChangeLock {
    vk::FileLock held;
    ChangeLock()
        : held([] {
              nb::object target = vk::import("pathlib").attr("Path")(alias_path());
              target.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
              return target.attr("with_suffix")(".lock");
          }()) {}
};

// ---- templates -------------------------------------------------------------------------

// "$1".."$9" become the arguments (left as written beyond the last one), "$@" all of them
// joined with blanks; replacements are not scanned again.
nb::object subst(nb::object templ, nb::object args) {
    vk::expect(templ, vk::builtin("str"), "_subst", "template");
    vk::expect(args, vk::builtin("list"), "_subst", "args");
    nb::object repl = nb::cpp_function(
        [args](nb::object match) -> nb::object {
            nb::object group = match.attr("group")(1);
            if (nb::str(group).equal(nb::str("@"))) return nb::str(" ").attr("join")(args);
            const long index = nb::cast<long>(vk::builtin("int")(group)) - 1;
            if (index < static_cast<long>(nb::len(args))) return args[index];
            return match.attr("group")(0);
        },
        nb::name("repl"), "m"_a);
    return vk::module_global("_RE_TEMPLATE").attr("sub")(repl, templ);
}

// How many arguments `templ` takes: all of them with "$@", else up to its highest "$N".
std::size_t arguments_taken(nb::handle templ, std::size_t given) {
    std::size_t taken = 0;
    for (nb::handle match : vk::module_global("_RE_TEMPLATE").attr("finditer")(templ)) {
        const nb::object group = match.attr("group")(1);
        if (group.equal(nb::str("@"))) return given;
        taken = std::max(taken, nb::cast<std::size_t>(vk::builtin("int")(group)));
    }
    return taken;
}

// ---- the alias command -----------------------------------------------------------------

bool is_command_word(nb::handle op_map, nb::handle word) {
    for (nb::handle category : op_map) {
        if (vk::contains(op_map[category], word)) return true;
    }
    return false;
}

nb::object known_words(nb::handle op_map, nb::handle custom) {
    nb::object known = vk::builtin("set")();
    for (nb::handle category : op_map) known.attr("update")(op_map[category]);
    known.attr("update")(builtin_aliases());
    known.attr("update")(custom);
    return known;
}

std::string unknown_command_message(nb::handle target, nb::handle known) {
    nb::list suggestions;
    for (nb::handle word : vk::builtin("sorted")(known)) {
        if (nb::len(suggestions) == 3) break;
        if (nb::cast<bool>(word.attr("startswith")(target))) suggestions.append(word);
    }
    std::string message = vk::format("Unknown command: '{}'", target);
    if (nb::len(suggestions) == 0) return message + ". Use '?' to list all commands.";
    return message + vk::format(". Did you mean: {}?", nb::str(", ").attr("join")(suggestions));
}

nb::object set_alias(nb::object self, nb::object custom, nb::object command_str) {
    nb::object name = self.attr("cmd");
    nb::object op_map = nb::module_::import_("velkor.cmds").attr("OP_MAP");
    if (is_command_word(op_map, name)) {
        return alias_error("'{}' is a built-in command", name);
    }
    nb::list words = nb::borrow<nb::list>(command_str.attr("split")());
    if (nb::len(words) > 0) {
        nb::object target = words[0];
        nb::object known = known_words(op_map, custom);
        if (!vk::contains(known, target)) {
            return alias_error(unknown_command_message(target, known));
        }
    }
    const ChangeLock lock;
    if (std::optional<std::string> reason = unreadable_reason()) return refuse_change(*reason);
    // The file as it is now: another terminal may have changed it since this run read it.
    nb::dict current = nb::borrow<nb::dict>(self.attr("_load_custom")());
    custom[name] = command_str;
    current[name] = command_str;
    self.attr("_save_custom")(current);
    return product::answer({{"alias", name}, {"command", command_str}, {"action", "set"}});
}

nb::object delete_alias(nb::object self, nb::object custom) {
    nb::object name = self.attr("cmd");
    const ChangeLock lock;
    if (std::optional<std::string> reason = unreadable_reason()) return refuse_change(*reason);
    nb::dict current = nb::borrow<nb::dict>(self.attr("_load_custom")());
    const bool was_custom = vk::contains(current, name);
    custom.attr("pop")(name, nb::none());
    current.attr("pop")(name, nb::none());
    self.attr("_save_custom")(current);
    if (was_custom) return product::answer({{"alias", name}, {"action", "delete"}});
    if (builtin_aliases().contains(name)) {
        return product::answer({{"alias", name}, {"note", "builtin alias restored"}, {"action", "noop"}});
    }
    return product::answer(
        {{"alias", name}, {"note", vk::format("Alias '{}' not found", name)}, {"action", "noop"}});
}

// _set and _delete are coroutines by contract; they finish without suspending.
vk::Coro set_coroutine(nb::object self, nb::object custom, nb::object command_str) {
    co_return set_alias(std::move(self), std::move(custom), std::move(command_str));
}

vk::Coro delete_coroutine(nb::object self, nb::object custom) {
    co_return delete_alias(std::move(self), std::move(custom));
}

vk::Coro execute(nb::object self, nb::object command_str) {
    nb::object name = self.attr("cmd");
    nb::object args = self.attr("args");
    // An argument no template variable takes would be dropped, and a dropped word can be an
    // order's price ("daytrade LMT 150" of "buy AAPL 100" buying at the midpoint): refused.
    if (auto surplus = product::surplus_words(args, arguments_taken(command_str, nb::len(args)))) {
        nb::dict refused = product::answer({{"alias", name}, {"command", command_str}});
        product::add_error(refused, vk::pystr(vk::format("Alias '{}' ({}) takes no such arguments: {}; "
                                                         "nothing run",
                                                         name, command_str, *surplus)));
        refused["action"] = "error";
        co_return refused;
    }
    if (nb::len(args) > 0) command_str = subst(command_str, args);
    nb::object resolving = self.attr("_resolving");
    if (vk::contains(resolving, name)) {
        co_return alias_error("Circular alias: {}", name);
    }

    // The name leaves the running set however the run ends: answer, error, cancellation or a
    // closed coroutine.
    resolving.attr("add")(name);
    vk::AtExit done(resolving.attr("discard"), name);
    std::optional<std::string> failure;
    nb::object awaitable;
    try {
        nb::list parts = nb::borrow<nb::list>(command_str.attr("split")(nb::none(), 1));
        if (nb::len(parts) == 0) {
            vk::raise(PyExc_ValueError, "the alias text holds no command");
        }
        nb::object target_args = nb::len(parts) > 1 ? nb::object(parts[1]) : nb::object(nb::str(""));
        awaitable = self.attr("runoplive")(parts[0], target_args);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = vk::str(e.value());
    }
    nb::object result;
    if (!failure) {
        try {
            result = co_await awaitable;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = vk::str(e.value());
        }
    }
    if (failure) {
        co_return product::answer({{"alias", name},
                                   {"command", command_str},
                                   product::error_entry("Target command failed: {}", vk::pystr(*failure)),
                                   {"action", "error"}});
    }
    nb::dict payload = product::answer(
        {{"alias", name}, {"command", command_str}, {"result", result}, {"action", "execute"}});
    if (nb::isinstance<nb::dict>(result) && vk::contains(result, nb::str("error")))
        product::add_error(payload, result["error"]);
    co_return payload;
}

nb::object execute_call(nb::object self, nb::object command_str) {
    vk::expect(command_str, vk::builtin("str"), "_execute", "command_str");
    return nb::cast(execute(std::move(self), std::move(command_str)));
}

nb::object set_call(nb::object self, nb::object custom, nb::object command_str) {
    vk::expect(custom, vk::builtin("dict"), "_set", "custom");
    vk::expect(command_str, vk::builtin("str"), "_set", "command_str");
    return nb::cast(set_coroutine(std::move(self), std::move(custom), std::move(command_str)));
}

nb::object delete_call(nb::object self, nb::object custom) {
    vk::expect(custom, vk::builtin("dict"), "_delete", "custom");
    return nb::cast(delete_coroutine(std::move(self), std::move(custom)));
}

bool has_space(nb::handle words) {
    const nb::str blank(" ");
    for (nb::handle word : words) {
        if (vk::contains(word, blank)) return true;
    }
    return false;
}

nb::object list_aliases(nb::handle custom) {
    nb::list builtin;
    for (auto [name, text] : builtin_aliases()) {
        if (!vk::contains(custom, name)) builtin.append(name);
    }
    return product::answer({{"aliases", merged_view(custom)},
                            {"builtin", builtin},
                            {"custom", nb::list(custom)},
                            {"action", "list"}});
}

// Runs the alias as the next link of the chain: the later links see this reading of the file.
vk::Coro execute_linked(nb::object self, nb::object custom, nb::object command_str) {
    nb::object chain = running_chain();
    const long links = chain.is_none() ? 1 : nb::cast<long>(chain[0]) + 1;
    const long long most = product::count_setting("_MAX_DEPTH");
    if (links > most) {
        co_return alias_error("Alias chain longer than {} aliases, at '{}'", most, self.attr("cmd"));
    }
    nb::object chain_var = vk::module_global("_CHAIN");
    nb::object token = chain_var.attr("set")(nb::make_tuple(links, custom));
    vk::AtExit restore(chain_var.attr("reset"), token);
    co_return co_await self.attr("_execute")(command_str);
}

vk::Coro run(nb::object self) {
    nb::object chain = running_chain();
    nb::object custom = chain.is_none() ? nb::object(self.attr("_load_custom")()) : nb::object(chain[1]);
    nb::object name = self.attr("cmd");
    nb::object args = self.attr("args");
    if (nb::len(name) == 0) co_return list_aliases(custom);

    nb::dict merged = merged_view(custom);
    if (nb::len(args) == 0) {
        if (!merged.contains(name)) {
            co_return product::answer({product::error_entry("Alias '{}' not found", name),
                                       {"available", vk::builtin("sorted")(merged)},
                                       {"action", "error"}});
        }
        co_return co_await execute_linked(self, custom, merged[name]);
    }
    nb::object command_str = nb::str(" ").attr("join")(args);
    if (nb::len(command_str) == 0) co_return co_await self.attr("_delete")(custom);
    if (merged.contains(name) && (nb::len(args) > 1 || !has_space(args))) {
        co_return co_await execute_linked(self, custom, merged[name]);
    }
    co_return co_await self.attr("_set")(custom, command_str);
}

}  // namespace

VK_MODULE(alias, m) {
    m.attr("ALIASES_FILE") =
        vk::import("pathlib").attr("Path").attr("home")() / nb::str(".velkor") / nb::str("aliases.json");
    nb::dict builtins;
    builtins["buy-spx"] = "fast spx c :1 0 :2*";
    builtins["sell-spx"] = "evict SPXW* -1 0";
    builtins["evict"] = "evict * -1 0";
    builtins["clear-quotes"] = "plonter blahblah SPXW*";
    m.attr("_BUILTIN_ALIASES") = builtins;
    m.attr("_RE_TEMPLATE") = vk::import("re").attr("compile")(R"(\$([1-9]|@))");
    m.attr("_RE_SURROGATE") = vk::import("re").attr("compile")(nb::str("[\\ud800-\\udfff]"));
    m.attr("_MAX_DEPTH") = nb::int_(16);
    // The largest user alias file read (read at each reading): thousands of aliases fit in far less.
    m.attr("MAX_FILE_BYTES") = nb::int_(4 << 20);
    m.attr("_CHAIN") =
        vk::import("contextvars").attr("ContextVar")("velkor_alias_chain", "default"_a = nb::none());

    m.def("is_alias", &is_alias, "name"_a.none(),
          "True when `name` is a built-in alias or a member of the user alias file (read afresh).");

    cmd::Command(m, "IOpAlias", {"alias"})
        .help(kHelp)
        .arg("cmd", {.shown_as = "name",
                     .help = "Alias name. With no name, lists all aliases.",
                     .fallback = nb::str(""),
                     .annotation = vk::builtin("str")})
        .arg("*args", {.shown_as = "command",
                       .help = "Command string to store (set mode), empty to delete.",
                       .fallback = nb::list()})
        .classattr("_resolving", vk::builtin("set")())
        .method("_load_custom", &load_custom, "The user aliases, read afresh: name -> command text.")
        .method("_save_custom", &save_custom, "data"_a.none(), "Replaces the user alias file with `data`.")
        .coroutine("_set", &set_call, "custom"_a.none(), "command_str"_a.none())
        .coroutine("_delete", &delete_call, "custom"_a.none())
        .coroutine("_execute", &execute_call, "command_str"_a.none())
        .staticmethod("_subst", &subst, "template"_a.none(), "args"_a.none())
        .run(&run);
}
