// Test-only module: exercises the runtime (coroutines, async generators, records, errors,
// logging) so that pytest can check each behaviour from the Python side.
#include <vk/numbers.hpp>
#include <vk/vk.hpp>

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace {

// ---- coroutines ------------------------------------------------------------------------

vk::Coro sleep_then(double delay, nb::object value) {
    // `value` is taken by value and so lives in the coroutine's own frame; a reference parameter
    // could dangle once the caller has gone on and this coroutine is still suspended.
    co_await vk::sleep(delay);
    co_return value;
}

// What `await asyncio.sleep(seconds)` answers, seconds as any object.
vk::Coro sleep_for(nb::object seconds) {
    co_return co_await vk::sleep(seconds);
}

vk::Coro await_it(nb::object awaitable) {
    // There is no handler here: the result comes back as it is, and an error raised by the
    // awaitable passes through this coroutine to whoever awaits it.
    co_return co_await awaitable;
}

vk::Coro fail_with(nb::handle type, std::string message) {
    co_await vk::sleep(0);
    // `message` is an argument of "{}" and not the format itself, so braces inside it stay plain
    // text.
    vk::raise(type, "{}", message);
    co_return nb::none();
}

// Catches what the awaitable raises and reports it.
vk::Coro catch_from(nb::object awaitable) {
    // The first item tells the outcomes apart: an awaitable that answers 5 gives ("value", 5), one
    // that raises ValueError("x") gives ("caught", "ValueError", "x"). Only Python errors become a
    // tuple; other C++ exceptions go on to the caller.
    try {
        nb::object value = co_await awaitable;
        co_return nb::make_tuple("value", value);
    } catch (nb::python_error& e) {
        co_return nb::make_tuple("caught", e.type().attr("__name__"), nb::str(e.value()));
    }
}

// Appends to `log` when destroyed: shows that unwinding ran the destructor.
struct Probe {
    // Holds a reference to the caller's own Python list, so the entry added by the destructor can
    // still be read from Python after the coroutine has gone.
    nb::list log;
    ~Probe() { log.append("cleanup"); }
};

vk::Coro cleanup_probe(nb::object awaitable, nb::list log) {
    // Declared ahead of the await so that it is alive when the awaitable raises. The log then
    // reads before, cleanup; on success it reads before, after, cleanup.
    Probe probe{log};
    log.append("before");
    nb::object value = co_await awaitable;
    log.append("after");
    co_return value;
}

// Catches CancelledError and finishes normally.
vk::Coro swallow_cancel(nb::object awaitable, nb::list log) {
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        // Errors other than a cancellation are rethrown unchanged, so a failing awaitable is not
        // mistaken for a cancelled one.
        if (!e.matches(vk::import("asyncio").attr("CancelledError"))) throw;
        log.append("caught-cancel");
    }
    // Reached after a caught cancellation and also when the awaitable simply finishes; only the
    // "caught-cancel" entry in the log tells the two apart.
    co_return nb::str("swallowed");
}

vk::Coro await_many(nb::object factory, long count) {
    long total = 0;
    // One at a time: the next `factory(i)` is not called until the last awaitable has answered.
    // With count 3 and a factory whose awaitables answer i, the total is 0 + 1 + 2 = 3; a count of
    // zero or less gives 0 without awaiting.
    for (long i = 0; i < count; ++i) total += nb::cast<long>(co_await factory(i));
    co_return total;
}

vk::Coro inner(long x) {
    co_await vk::import("asyncio").attr("sleep")(0);
    co_return x * 2;
}

vk::Coro outer(long x) {
    // One C++ coroutine awaits another directly; `inner` is not registered in the module. With x =
    // 5 it answers 10, which arrives as a Python object and is cast back before 1 is added, giving
    // 11.
    nb::object doubled = co_await inner(x);
    co_return nb::cast<long>(doubled) + 1;
}

// Awaits again after GeneratorExit: close() must refuse and still clean up.
vk::Coro stubborn(nb::list log) {
    Probe probe{log};
    for (;;) {
        try {
            // close() raises GeneratorExit at this await. The handler below swallows it and the
            // loop comes back here to suspend once more, which the coroutine protocol does not
            // allow during close(). As Python errors never end the loop, the probe's entry appears
            // when the frame is destroyed.
            co_await vk::import("asyncio").attr("sleep")(3600);
        } catch (nb::python_error&) {
            log.append("ignored");
        }
    }
}

// ---- async generators and iterators ----------------------------------------------------

vk::AsyncGen count_to(long n, double delay, nb::list log) {
    Probe probe{log};
    for (long i = 0; i < n; ++i) {
        // The sleep comes before each value, the first included. With n = 3 the generator yields
        // 0, 1, 2; with n of zero or less it ends without sleeping or yielding.
        co_await vk::import("asyncio").attr("sleep")(delay);
        co_yield i;
    }
}

struct Countdown {
    long remaining;
};

// `self` is a reference into the Python object, so that object must outlive the sleep below.
vk::Coro countdown_next(Countdown& self) {
    co_await vk::import("asyncio").attr("sleep")(0);
    // StopAsyncIteration is how __anext__ ends an `async for`. Countdown(3) answers 3, 2, 1 and
    // then raises; `remaining` stays at 0 after that, so further calls raise again.
    if (self.remaining <= 0) vk::raise(PyExc_StopAsyncIteration, "");
    co_return self.remaining--;
}

// ---- errors ------------------------------------------------------------------------------

void raise_type(nb::handle type, std::string message) {
    vk::raise(type, "{}", message);
}

void raise_with_cause(nb::handle type, std::string message, nb::handle cause) {
    vk::raise_from(type, message, cause);
}

void raise_while_handling(nb::handle type, std::string message, nb::object failing) {
    try {
        failing();
    } catch (nb::python_error& e) {
        // Raised from inside the handler, while `e` is still alive to be passed on. When
        // `failing()` returns normally, nothing is raised at all.
        vk::raise_while_handling(type, message, e);
    }
}

// ---- logging ---------------------------------------------------------------------------

void log_info(nb::str text, nb::args args) {
    // Without further arguments `text` itself is logged; with them, the first two are logged and
    // `text` is left out.
    if (nb::len(args) == 0) {
        vk::log::info("plain {}", text);
    } else {
        vk::log::info("{} and {}", args[0], args[1]);
    }
}

void log_frame(nb::str text) {
    vk::log::frame("{}", text);
}

void log_exception(nb::object failing) {
    try {
        failing();
    } catch (nb::python_error& e) {
        // The error ends here: it is logged and not raised again, so the Python caller gets None.
        vk::log::exception(e, "[{}] failed", "probe");
    }
}

// ---- text -------------------------------------------------------------------------------

// Python text through each of the runtime's conversions and back.
nb::str text_round_trip(nb::handle value) {
    return vk::pystr(vk::str(value));
}
nb::str text_formatted(nb::handle first, nb::handle second) {
    return vk::pystr(vk::format("<{}|{}>", first, second));
}
void text_raised(nb::handle type, nb::handle value) {
    vk::raise(type, "[{}]", value);
}
void text_logged(nb::handle value) {
    vk::log::info("said {}", vk::str(value));
}
nb::str text_from_bytes(nb::bytes data) {
    // The view carries its length, so a zero byte inside `data` does not cut the text short.
    return vk::pystr(std::string_view(data.c_str(), data.size()));
}

// ---- records -----------------------------------------------------------------------------

void build_quote(nb::module_& m) {
    vk::Record(m, "Quote")
        .doc("A quote record built in C++.")
        .field("symbol")
        .field("bid", nb::float_(0.0))
        .field("ask", nb::float_(0.0))
        .field_factory("tags", vk::builtin("list"))
        .field("normalized", nb::bool_(false), vk::FieldOpts{.init = false})
        .classattr("KIND", nb::str("quote"))
        .post_init([](nb::handle self) {
            // Runs for each new record, so Quote("abc") holds "ABC". A symbol without an upper()
            // method makes the construction fail.
            self.attr("symbol") = self.attr("symbol").attr("upper")();
            // `normalized` is declared with init = false, so a caller cannot pass it to the
            // constructor; it turns true here, once the symbol has been changed.
            self.attr("normalized") = nb::bool_(true);
        })
        .method(
            "mid",
            [](nb::handle self) {
                return (nb::cast<double>(self.attr("bid")) + nb::cast<double>(self.attr("ask"))) / 2.0;
            },
            "The midpoint of bid and ask.")
        .property("spread",
                  [](nb::handle self) {
                      return nb::cast<double>(self.attr("ask")) - nb::cast<double>(self.attr("bid"));
                  })
        .coroutine("refresh",
                   [](nb::object self, nb::object fetch) -> vk::Coro {
                       // `fetch` gets the upper-case symbol and must return an awaitable whose
                       // answer can be indexed at 0 (bid) and 1 (ask).
                       nb::object answer = co_await fetch(self.attr("symbol"));
                       self.attr("bid") = answer[0];
                       self.attr("ask") = answer[1];
                       // Called after both fields are set, so an answer of (10, 12) gives 11.0.
                       // The look-up goes through the instance, so a subclass with its own `mid`
                       // is respected.
                       co_return self.attr("mid")();
                   })
        .build();
}

// slots=True: the dataclass is a new class, while the methods were made in the first one.
void build_slotted(nb::module_& m) {
    vk::Record(m, "Slotted")
        .field("symbol")
        .field("size", nb::int_(0))
        .method("describe",
                [](nb::handle self) { return vk::format("{} x {}", self.attr("symbol"), self.attr("size")); })
        .coroutine("later",
                   [](nb::object self) -> vk::Coro {
                       co_await vk::import("asyncio").attr("sleep")(0);
                       // Read after the sleep, so a size changed in the meantime is the one
                       // answered.
                       co_return self.attr("size");
                   })
        .option("slots", nb::bool_(true))
        .build();
}

// `describe` calls `label()`, which this record does not define: `base` has to supply it, or the
// call fails when `describe` runs.
nb::object make_record_on(nb::module_& m, nb::handle base) {
    return vk::Record(m, "Priced", {base})
        .field("price", nb::float_(0.0))
        .method(
            "describe",
            [](nb::handle self) { return vk::format("{} at {}", self.attr("label")(), self.attr("price")); })
        .build();
}

}  // namespace

VK_MODULE(_vkruntime_test, m) {
    vk::def_coroutine(m, "sleep_then", &sleep_then);
    vk::def_coroutine(m, "sleep_for", &sleep_for, nb::arg("seconds").none());
    vk::def_coroutine(m, "await_it", &await_it);
    vk::def_coroutine(m, "fail_with", &fail_with);
    vk::def_coroutine(m, "catch_from", &catch_from);
    vk::def_coroutine(m, "cleanup_probe", &cleanup_probe);
    vk::def_coroutine(m, "swallow_cancel", &swallow_cancel);
    vk::def_coroutine(m, "await_many", &await_many);
    vk::def_coroutine(m, "outer", &outer);
    vk::def_coroutine(m, "stubborn", &stubborn);
    m.def("count_to", &count_to);
    m.def("attr_path", [](const std::string& dotted) { return vk::attr_path(dotted); });
    m.def("read_clock", [] { return vk::attr_path<"time.monotonic">()(); });

    // __aiter__ answers the object itself, so all loops over one Countdown share its counter: a
    // second loop goes on where the first stopped.
    auto countdown =
        nb::class_<Countdown>(m, "Countdown").def(nb::init<long>()).def("__aiter__", [](nb::handle self) {
            return nb::borrow(self);
        });
    vk::def_coroutine(countdown, "__anext__", &countdown_next);

    m.def("raise_type", &raise_type);
    m.def("raise_with_cause", &raise_with_cause);
    m.def("raise_while_handling", &raise_while_handling);

    // The signature text is only what the function shows of itself. Its defaults are not filled
    // in: typed() returns an empty tuple, and positional arguments come back just as given.
    m.def(
        "typed", [](nb::args args) { return args; },
        nb::sig("def typed(name: str = 'Alex', count: int = 250, rate: float = -0.5, tag: str | None = None, "
                "when: object = time.time) -> tuple"));
    // nanobind refuses None for an argument unless it is marked none(); the mark lets None reach
    // the check in the body.
    m.def(
        "expect_exact",
        [](nb::handle value, nb::handle type) {
            vk::expect_exact(value, type, "probe", "value");
            return nb::borrow(value);
        },
        nb::arg("value").none(), nb::arg("type"));

    m.def("log_info", &log_info);
    m.def("log_frame", &log_frame);
    m.def("log_exception", &log_exception);

    m.def("text_round_trip", &text_round_trip);
    m.def("text_formatted", &text_formatted);
    m.def("text_raised", &text_raised);
    m.def("text_logged", &text_logged);
    m.def("text_from_bytes", &text_from_bytes);

    m.def(
        "expect_double", [](nb::handle v) { return vk::expect_double(v, "probe", "x"); },
        nb::arg("v").none());
    m.def("clamped", [](nb::handle v, long long lo, long long hi) { return vk::clamped(v, lo, hi); });
    m.def("float_decimal", [](double x, bool viaText) -> nb::object {
        // Two routes to the same kind of answer, through the number's text or straight from the
        // double; an empty result becomes None.
        const auto exact = viaText ? vk::exact_decimal(vk::float_text(x)) : vk::exact_decimal(x);
        if (!exact) return nb::none();
        return nb::make_tuple(exact->negative, exact->coefficient, exact->exponent);
    });

    // _vkruntime_test_ext looks up `Quote` on this module by name and extends it, so a rename here
    // must be followed there.
    build_quote(m);
    build_slotted(m);
    // `m` is captured by value because the function is called long after the module's set-up has
    // returned. The capture is const inside the lambda, hence the local copy, which names the same
    // Python module.
    m.def("make_record_on", [m](nb::handle base) {
        nb::module_ scope = m;
        return make_record_on(scope, base);
    });
}
