// Commands: a class on `velkor.cmds.base.IOp` whose arguments are declared once.
//
//   VK_MODULE(say, m) {
//       cmd::Command(m, "IOpSay", {"say"})
//           .doc("Repeats the words.")
//           .arg("*words", {.desc = "Words to repeat"})
//           .run([](nb::object self) -> vk::Coro {
//               if (nb::len(self.attr("words")) == 0) co_return product::error_answer("Nothing to say");
//               co_return product::answer({{"said", nb::str(" ").attr("join")(self.attr("words"))}});
//           });
//   }
//
// `.arg()` adds the field the parser fills and the `DArg` that fills it, from one
// declaration, so the two cannot drift apart. A help text given with `.help()` gets its
// "Arguments" part, and its "Usage" line unless it has one, from the same declarations; a text
// given as it stands with `.doc()` keeps it, and when it has no "Usage" part the one the
// declarations make goes beside it (`__usage__`, which the help display shows). `.run()` comes last:
// it adds the coroutine, finishes the dataclass, registers it under its words (category: the package's
// CATEGORY) and gives the module its docstring ("Command: say", "Category: ...") unless it has one.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include <vk/api.hpp>
#include <vk/record.hpp>
#include <vk/text.hpp>

namespace cmd {
namespace nb = nanobind;

// One argument, as `DArg` takes it. Designated initializers keep this order.
struct Arg {
    const char* desc = nullptr;       // the description the parser shows
    const char* shown_as = nullptr;   // its name in the help text's Usage and Arguments lines
                                      // (default: the field's); the class's __shown_as__ maps
                                      // each field to it
    const char* help = nullptr;       // its line in the help text (default: desc; neither: not listed)
    nb::handle convert{};             // word (or, for "*name", the word list) -> value
    nb::handle convert_with_state{};  // (host, word or word list) -> value: for a value that
                                      // depends on the host, such as its own client id
    nb::handle verify{};              // converted value -> true when accepted
    nb::handle fallback{};            // the default, stored unconverted when no word is left
    const char* errmsg = nullptr;     // shown when the value is refused
    nb::handle annotation{};          // the field's annotation (default: object)
};

class VK_API Command {
  public:
    // The class `name` of `module`, on `base` (default: IOp), answering to `words`.
    Command(nb::handle module, const char* name, std::initializer_list<const char*> words,
            nb::handle base = {});

    // The class docstring, as it stands.
    Command& doc(const char* text);

    // The help text (the class docstring) with its "Arguments" part written from the
    // declarations, right after the "Usage" part: "* name: help" for each argument that has a
    // help line (or a desc), in declaration order; a help line's further lines stay aligned.
    // A text without a "Usage" part gets one after its summary, made from the declarations:
    // "word <name> [optional] <list...>" under the shown names. Write the usage by hand only
    // where the text must read otherwise.
    Command& help(const char* text) {
        help_ = text;
        return *this;
    }

    // "name" takes one word, "*name" (last only) the remaining words as a list, "name?" may be
    // left out (None unless a fallback is given). The field is named without the marks.
    Command& arg(const char* name, const Arg& opts = {});

    // The command needs a connected broker (refused with ConnectionError otherwise).
    Command& gateway();

    // The order of the class's fields (and of its __init__), where the declarations' order,
    // which is the order the parser fills the words in, is not the one the class must have.
    Command& field_order(std::initializer_list<const char*> names) {
        return pass(record_.order_fields(names));
    }

    // Anything else a command class holds, as vk::Record adds it.
    Command& field(const char* name, vk::FieldOpts opts = {}) { return pass(record_.field(name, opts)); }
    Command& field(const char* name, nb::handle value, vk::FieldOpts opts = {}) {
        return pass(record_.field(name, value, opts));
    }
    Command& field_factory(const char* name, nb::handle factory, vk::FieldOpts opts = {}) {
        return pass(record_.field_factory(name, factory, opts));
    }
    Command& classattr(const char* name, nb::handle value) { return pass(record_.classattr(name, value)); }
    template <typename Func, typename... Extra>
    Command& method(const char* name, Func&& f, const Extra&... extra) {
        return pass(record_.method(name, std::forward<Func>(f), extra...));
    }
    template <typename Func, typename... Extra>
    Command& coroutine(const char* name, Func&& f, const Extra&... extra) {
        return pass(record_.coroutine(name, std::forward<Func>(f), extra...));
    }
    template <typename Func, typename... Extra>
    Command& staticmethod(const char* name, Func&& f, const Extra&... extra) {
        return pass(record_.staticmethod(name, std::forward<Func>(f), extra...));
    }
    template <typename Func, typename... Extra>
    Command& classmethod(const char* name, Func&& f, const Extra&... extra) {
        return pass(record_.classmethod(name, std::forward<Func>(f), extra...));
    }
    template <typename Func>
    Command& post_init(Func&& f) {
        return pass(record_.post_init(std::forward<Func>(f)));
    }
    template <typename... Args>
    Command& property(const char* name, Args&&... args) {
        return pass(record_.property(name, std::forward<Args>(args)...));
    }

    // Adds the coroutine `run(self)` and finishes: returns the registered class.
    template <typename Func, typename... Extra>
    nb::object run(Func&& f, const Extra&... extra) {
        record_.coroutine("run", std::forward<Func>(f), extra...);
        return finish();
    }

    struct ArgSpec {
        std::string name;
        nb::object convert, convert_with_state, verify, fallback, errmsg, desc;
        std::string shown_as, help;  // the help text's line (help empty: not listed)
    };

  private:
    Command& pass(vk::Record&) { return *this; }
    nb::object finish();

    nb::object module_;
    const char* help_ = nullptr;
    vk::Record record_;
    nb::list words_;
    std::shared_ptr<std::vector<ArgSpec>> args_;
};

}  // namespace cmd
