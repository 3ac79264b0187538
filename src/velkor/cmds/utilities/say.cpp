// The `say` command: speaks a phrase through the host's speech client in a background task,
// so the prompt never waits for the speech service.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Speak a custom phrase using text-to-speech.

    Usage:
        say <phrase>

    Examples:
        # Speak a message
        say Hello world

        # Speak with scheduled events
        say Position closed
)";

vk::Coro run(nb::object self) {
    const nb::object phrase = nb::str(" ").attr("join")(self.attr("what"));
    if (!vk::truthy(phrase.attr("strip")())) {
        vk::log::warning("say: no message provided");
        co_return product::error_answer("No message to speak");
    }
    const nb::object speech = self.attr("state").attr("speak").attr("say")("say"_a = phrase);
    self.attr("task_create")(phrase, speech);
    co_return product::answer({{"message", phrase}});
}

}  // namespace

VK_MODULE(say, m) {
    cmd::Command(m, "IOpSay", {"say"})
        .help(kHelp)
        .arg("*what", {.shown_as = "phrase", .help = "The text to speak", .annotation = vk::builtin("list")})
        .run(&run);
}
