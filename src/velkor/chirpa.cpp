// ChirpaClient: the speech service's client. `say` speaks a phrase and `sound` plays a named
// sound, each by one GET whose answer is ignored; a failed request is logged, never raised.
//
// The service's address comes from VELKOR_CHIRPA_URL (read when a record is created) or from
// whoever creates the record. Failures of one phrase are logged at most once per throttle
// window; the failure branch has no suspension point, so concurrent failures of a phrase on
// the loop cannot both pass the window.
#include <Python.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string_view>

#include <vk/vk.hpp>

#include "velkor/product/services.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr double kLimitSeconds = 0.333;
constexpr long kPriority = -100;

// str(value), the interpreter's text of any object.
nb::object text_of(nb::handle value) {
    return nb::str(value);
}

nb::object address(nb::handle self, const char* path) {
    return text_of(self.attr("url")) + nb::str(path);
}

bool at_least(nb::handle value, nb::handle bound) {
    return value >= bound;
}

// The query of `say` in its order; a caller's own "prio" cannot replace the fixed one.
nb::list say_query(nb::handle voice, nb::handle phrase, nb::handle speed, const nb::dict& extra) {
    if (vk::contains(extra, nb::str("prio"))) {
        vk::raise(PyExc_TypeError, "say() got multiple values for query parameter 'prio'");
    }
    nb::list query;
    query.append(nb::make_tuple("voice", voice));
    query.append(nb::make_tuple("say", phrase));
    query.append(nb::make_tuple("speed", speed));
    query.append(nb::make_tuple("prio", kPriority));
    for (auto [name, value] : extra) query.append(nb::make_tuple(name, value));
    return query;
}

// Failures may be handled on several threads (a record shared by loops): the look-up, the
// comparison, the log line and the store then run as one step. The lock is taken with the
// interpreter lock released, so a holder that waits for the interpreter inside the logger
// cannot deadlock with a thread waiting here; a log sink that itself speaks re-enters it.
std::recursive_mutex& failure_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Logs the failure of `phrase` unless one was logged less than the throttle window ago.
void note_say_failure(nb::handle self, nb::handle phrase, const nb::python_error& failure) {
    std::unique_lock<std::recursive_mutex> held(failure_lock(), std::defer_lock);
    {
        nb::gil_scoped_release unlocked;
        held.lock();
    }
    const nb::object now = vk::import("time").attr("time")();
    const nb::object history = self.attr("errorHistory");
    const nb::object last = history.attr("get")(phrase, 0);
    const nb::object elapsed = now - last;
    if (!at_least(elapsed, self.attr("error_throttle_seconds"))) return;
    vk::log::warning("Speaking failed ({}) for: {}", text_of(failure.value()).attr("lower")(), phrase);
    history[phrase] = now;
}

vk::Coro speak(nb::object self, nb::object voice, nb::object phrase, nb::object speed, nb::dict extra) {
    try {
        const nb::object url = address(self, "/say");
        const nb::list query = say_query(voice, phrase, speed, extra);
        co_await self.attr("client").attr("get")(url, "params"_a = query);
    } catch (nb::python_error& failure) {
        if (!failure.matches(PyExc_Exception)) throw;  // cancellation and exit pass through
        product::service::drop_frames(failure.value());
        note_say_failure(self, phrase, failure);
    }
    co_return nb::none();
}

vk::Coro play(nb::object self, nb::object sound) {
    try {
        const nb::object url = address(self, "/play");
        nb::list query;
        query.append(nb::make_tuple("sound", sound));
        co_await self.attr("client").attr("get")(url, "params"_a = query);
    } catch (nb::python_error& failure) {
        if (!failure.matches(PyExc_Exception)) throw;
        product::service::drop_frames(failure.value());
        vk::log::warning("Sound failed to send!");
    }
    co_return nb::none();
}

// Binds a call's arguments to the named parameters `names` (defaults `values`) as the
// interpreter binds them, with its own errors; with `extra`, other named arguments go there.
void bind(const char* method, const nb::args& args, const nb::kwargs& kwargs,
          std::span<const char* const> names, std::span<nb::object> values, nb::dict* extra) {
    const std::size_t given = nb::len(nb::handle(args));
    if (given > names.size()) {
        vk::raise(PyExc_TypeError,
                  "ChirpaClient.{}() takes from 1 to {} positional arguments but {} were given", method,
                  names.size() + 1, given + 1);
    }
    for (std::size_t i = 0; i < given; ++i) values[i] = args[i];
    for (auto [key, value] : kwargs) {
        const std::string_view name = vk::utf8(key);
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end()) {
            if (extra == nullptr) {
                vk::raise(PyExc_TypeError, "ChirpaClient.{}() got an unexpected keyword argument '{}'",
                          method, name);
            }
            (*extra)[key] = value;
            continue;
        }
        const auto at = static_cast<std::size_t>(found - names.begin());
        if (at < given) {
            vk::raise(PyExc_TypeError, "ChirpaClient.{}() got multiple values for argument '{}'", method,
                      name);
        }
        values[at] = nb::borrow(value);
    }
}

// The arguments are checked here, when the coroutine is made, so a wrong one fails the call.
vk::Coro say(nb::object self, nb::args args, nb::kwargs kwargs) {
    static constexpr std::array<const char*, 3> names{"voice", "say", "speed"};
    std::array<nb::object, 3> values{nb::str("Alex"), nb::str("Hello World"), nb::int_(250)};
    nb::dict extra;
    bind("say", args, kwargs, names, values, &extra);
    vk::expect(values[0], vk::builtin("str"), "say", "voice");
    vk::expect(values[1], vk::builtin("str"), "say", "say");
    nb::object speed = vk::expect_integer(values[2], "say", "speed");
    return speak(std::move(self), values[0], values[1], std::move(speed), std::move(extra));
}

vk::Coro sound(nb::object self, nb::args args, nb::kwargs kwargs) {
    static constexpr std::array<const char*, 1> names{"sound"};
    std::array<nb::object, 1> values{nb::str("blip")};
    bind("sound", args, kwargs, names, values, nullptr);
    vk::expect(values[0], vk::builtin("str"), "sound", "sound");
    return play(std::move(self), values[0]);
}

nb::object url_from_environment() {
    return vk::import("os").attr("environ").attr("get")("VELKOR_CHIRPA_URL");
}

}  // namespace

VK_MODULE(chirpa, m) {
    m.doc() = "The speech service's client: `ChirpaClient.say` speaks a phrase, `sound` plays a sound.";
    const nb::object httpx = nb::borrow(vk::import("httpx"));
    // No limit on reading: the service answers once it has spoken.
    const nb::object limits = httpx.attr("Timeout")(nb::none(), "connect"_a = kLimitSeconds,
                                                    "write"_a = kLimitSeconds, "pool"_a = kLimitSeconds);
    m.attr("httpxtimeout") = limits;

    const nb::object new_client =
        nb::cpp_function([limits] { return vk::import("httpx").attr("AsyncClient")("timeout"_a = limits); });
    vk::Record(m, "ChirpaClient")
        .doc(
            "The speech service's client: `say` speaks a phrase and `sound` plays a named sound.\n\n"
            "`url` is the service's base address (default: VELKOR_CHIRPA_URL when the record is\n"
            "made); every request goes through the record's own `client`. A failure is logged,\n"
            "never raised: for `say`, at most once per phrase every `error_throttle_seconds`.")
        .field_factory("url", nb::cpp_function(&url_from_environment))
        .field_factory("client", new_client)
        .field_factory("errorHistory", vk::builtin("dict"))
        .field("error_throttle_seconds", nb::int_(30))
        .coroutine("say", &say,
                   nb::sig("def say(self, voice: str = 'Alex', say: str = 'Hello World', speed: int = 250, "
                           "**kwargs) -> typing.Coroutine[typing.Any, typing.Any, None]"),
                   "Speaks `say` in `voice` at `speed`; further named arguments join the query.")
        .coroutine(
            "sound", &sound,
            nb::sig("def sound(self, sound: str = 'blip') -> typing.Coroutine[typing.Any, typing.Any, None]"),
            "Plays the named sound.")
        .option("slots", nb::bool_(true))
        .build();
}
