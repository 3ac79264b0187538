// `Dispatch`: the object through which every command line runs. The library dispatcher of
// halvix.dispatch finds the command, fills its arguments and runs it; this one adds the
// invalid-arguments answer and the fall-back to command aliases.
#include <optional>

#include <vk/vk.hpp>

#include <velkor/product/answers.hpp>
#include <velkor/product/settings.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the library answers, through our `refused` marker, for a line whose arguments do
// not fit; None then means the command ran and answered None, which is passed on as it is.
nb::handle g_refused;

bool is_known_word(nb::handle library, nb::handle cmd) {
    return vk::contains(library.attr("fullOps"), cmd) || vk::contains(library.attr("totalOps"), cmd);
}

nb::object invalid_arguments(nb::handle cmd) {
    return product::error_answer("Invalid arguments for '{}'. See help for usage.", cmd);
}

// The error answer for an argument text beyond the settings, or None.
nb::object oversized(nb::handle args) {
    const long long most_characters = product::count_setting("MAX_ARGUMENT_LENGTH");
    const long long characters = static_cast<long long>(nb::len(args));
    if (characters > most_characters) {
        return product::error_answer("Command line too long: {} characters; a command takes at most {}",
                                     characters, most_characters);
    }
    const long long most_words = product::count_setting("MAX_ARGUMENT_WORDS");
    const long long words =
        static_cast<long long>(nb::len(vk::import("halvix.dispatch").attr("split_words")(args)));
    if (words > most_words) {
        return product::error_answer("Too many words: {}; a command takes at most {}", words, most_words);
    }
    return nb::none();
}

// OP_MAP comes from the commands package only now: the package builds it after loading
// every command module, and the operation-map module imports this one before that.
void build_library_dispatcher(nb::handle self) {
    nb::object op_map = nb::module_::import_("velkor.cmds").attr("OP_MAP");
    self.attr("d") = vk::import("halvix.dispatch").attr("Dispatch")(op_map);
}

vk::Coro runop(nb::object self, nb::object cmd, nb::object args, nb::object state) {
    vk::expect(cmd, vk::builtin("str"), "runop", "cmd");
    vk::expect(args, vk::builtin("str"), "runop", "args");
    nb::object library = self.attr("d");
    if (is_known_word(library, cmd)) {  // an alias line comes back here as the word "alias"
        nb::object refusal = oversized(args);
        if (!refusal.is_none()) co_return refusal;
    }

    nb::object result = co_await library.attr("runop")(cmd, args, state, "refused"_a = g_refused);
    if (result.is(g_refused)) co_return invalid_arguments(cmd);
    if (!result.is_none() || is_known_word(library, cmd)) co_return result;

    // Looked up on every call: the module is loaded once, and only when a word needs it.
    nb::object is_alias = nb::module_::import_("velkor.cmds.utilities.alias").attr("is_alias");
    if (!vk::truthy(is_alias(cmd))) co_return nb::none();
    nb::object line = (nb::str(cmd) + nb::str(" ") + nb::str(args)).attr("strip")();
    co_return co_await library.attr("runop")("alias", line, state);
}

// Whether `cmd` names a command or an alias now.
bool knows(nb::handle self, nb::handle cmd) {
    if (is_known_word(self.attr("d"), cmd)) return true;
    return vk::truthy(nb::module_::import_("velkor.cmds.utilities.alias").attr("is_alias")(cmd));
}

// A line whose answer no one reads (scheduled, or one of an expansion): what it refused, and a
// word that names nothing, is said on an error line that names the line; the answer is runop's.
vk::Coro runop_unattended(nb::object self, nb::object cmd, nb::object args, nb::object state) {
    const nb::object line = (nb::str(cmd) + nb::str(" ") + nb::str(args)).attr("strip")();
    nb::object result = co_await self.attr("runop")(cmd, args, state);
    if (result.is_none() && !knows(self, cmd)) {
        vk::log::error("[{}] Unknown command: {} is no command and no alias", line, cmd);
        co_return result;
    }
    if (const std::optional<nb::object> error = product::error_of(result))
        vk::log::error("[{}] Refused: {}", line, *error);
    co_return result;
}

}  // namespace

VK_MODULE(dispatch, m) {
    m.doc() = "The command dispatcher `Dispatch`: runs a command word with its argument text.";

    vk::import("halvix.dispatch");
    m.attr("_REFUSED") = vk::builtin("object")();
    m.attr("MAX_ARGUMENT_LENGTH") = 100'000;  // characters of one line's argument text
    m.attr("MAX_ARGUMENT_WORDS") = 1'000;     // its words, as the library splits them
    g_refused = m.attr("_REFUSED");

    vk::Record(m, "Dispatch")
        .doc(
            "Runs command lines: a word and its argument text, against a state object.\n\n"
            "Created without arguments once the commands package offers OP_MAP; `d` is the library "
            "dispatcher over it. A known word whose arguments do not fit answers an error map; a "
            "word that names an alias runs as the `alias` command.")
        .post_init(&build_library_dispatcher)
        .coroutine("runop", &runop, "cmd"_a.none(), "args"_a.none() = "", "state"_a.none() = nb::none(),
                   "Runs `cmd` with the argument text `args` and the command state `state`; answers "
                   "the command's result, an invalid-arguments map, the alias run's answer, or None.")
        .method("knows", &knows, "cmd"_a, "Whether `cmd` names a command or an alias now.")
        .coroutine("runopUnattended", &runop_unattended, "cmd"_a.none(), "args"_a.none() = "",
                   "state"_a.none() = nb::none(),
                   "Runs a line as `runop` does, for a caller that shows no answer (a scheduled line, a "
                   "line of an expansion): a refusal, or a word that is no command and no alias, is "
                   "logged at error level naming the line.")
        .build();
}
