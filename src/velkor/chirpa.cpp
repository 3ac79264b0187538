// ChirpaClient: the speech service's client. `say` speaks a phrase and `sound` plays a named
// sound, each by one GET whose answer is ignored; a failed request is logged, never raised.
//
// The service's address comes from VELKOR_CHIRPA_URL (read when a record is created) or from
// whoever creates the record. Failures of one phrase are logged at most once per throttle
// window; the failure branch has no suspension point, so concurrent failures of a phrase on
// the loop cannot both pass the window.
#include <Python.h>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr double kLimitSeconds = 0.333;
constexpr long kPriority = -100;

// str(value), the interpreter's text of any object.
nb::object text_of(nb::handle value) {
    nb::object text = nb::steal(PyObject_Str(value.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

nb::object address(nb::handle self, const char* path) {
    return text_of(self.attr("url")) + nb::str(path);
}

bool at_least(nb::handle value, nb::handle bound) {
    const int answer = PyObject_RichCompareBool(value.ptr(), bound.ptr(), Py_GE);
    if (answer < 0) throw nb::python_error();
    return answer == 1;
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

// Logs the failure of `phrase` unless one was logged less than the throttle window ago.
void note_say_failure(nb::handle self, nb::handle phrase, const nb::python_error& failure) {
    const nb::object now = vk::import("time").attr("time")();
    const nb::object history = self.attr("errorHistory");
    const nb::object last = history.attr("get")(phrase, 0);
    const nb::object elapsed = nb::steal(PyNumber_Subtract(now.ptr(), last.ptr()));
    if (!elapsed.is_valid()) throw nb::python_error();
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
        vk::log::warning("Sound failed to send!");
    }
    co_return nb::none();
}

// The arguments are checked here, when the coroutine is made, so a wrong one fails the call.
vk::Coro say(nb::object self, nb::handle voice, nb::handle phrase, nb::handle speed, nb::kwargs extra) {
    vk::expect(voice, vk::builtin("str"), "say", "voice");
    vk::expect(phrase, vk::builtin("str"), "say", "say");
    nb::object whole_speed = vk::expect_integer(speed, "say", "speed");
    return speak(std::move(self), nb::borrow(voice), nb::borrow(phrase), std::move(whole_speed),
                 nb::dict(extra));
}

vk::Coro sound(nb::object self, nb::handle name) {
    vk::expect(name, vk::builtin("str"), "sound", "sound");
    return play(std::move(self), nb::borrow(name));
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
        .coroutine("say", &say, "voice"_a.none() = "Alex", "say"_a.none() = "Hello World",
                   "speed"_a.none() = 250, "kwargs"_a,
                   "Speaks `say` in `voice` at `speed`; further named arguments join the query.")
        .coroutine("sound", &sound, "sound"_a.none() = "blip", "Plays the named sound.")
        .option("slots", nb::bool_(true))
        .build();
}
