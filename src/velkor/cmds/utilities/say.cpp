// The `say` command: speaks a phrase through the host's speech client in a background task,
// so the prompt never waits for the speech service; a service that cannot be reached at all
// (SPEECH_REACH_TIMEOUT) is said at once, as a warning beside the answer, and nothing is spoken.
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
    const nb::object voice = self.attr("state").attr("speak");
    if (nb::hasattr(voice, "url")) {
        // The phrase is spoken in the background, after the answer: a service out of reach is
        // found now (off the loop), so that the line says it rather than a log line later.
        const nb::object url = voice.attr("url");
        const nb::object timeout = nb::float_(product::number_setting("SPEECH_REACH_TIMEOUT"));
        const nb::object check = nb::cpp_function([url, timeout]() -> nb::object {
            const auto down = product::service::unreachable(url, timeout);
            return down ? nb::object(vk::pystr(product::service::describe("speech service", *down)))
                        : nb::none();
        });
        const nb::object outage = co_await vk::attr_path<"asyncio.to_thread">()(check);
        if (!outage.is_none()) {
            vk::log::warning("{}", outage);
            co_return product::answer({{"message", phrase}});
        }
    }
    self.attr("task_create")(phrase, voice.attr("say")("say"_a = phrase));
    co_return product::answer({{"message", phrase}});
}

}  // namespace

VK_MODULE(say, m) {
    m.attr("SPEECH_REACH_TIMEOUT") = 5.0;  // seconds: the check that the speech service can be reached
    cmd::Command(m, "IOpSay", {"say"})
        .help(kHelp)
        .arg("*what", {.shown_as = "phrase", .help = "The text to speak", .annotation = vk::builtin("list")})
        .run(&run);
}
