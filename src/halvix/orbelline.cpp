// orbelline: run a program's coroutines on one event loop until Ctrl-C, then cancel every
// task and wait for all of them; a second Ctrl-C during that wait exits with status 1.
// Whatever way the loop ends, its async generators are finalised, it is closed, and
// "Done!" is printed.
//
// The loop is created and set explicitly (the provider's own loop factory when it has
// one, as uvloop does) rather than through the deprecated implicit-loop and install calls.
//
// The loop is unset again after it is closed.
#include <exception>
#include <optional>
#include <utility>

#include <vk/vk.hpp>

namespace nb = nanobind;

namespace {

void say(const char* line) {
    vk::builtin("print")(line);
}

// uvloop when it loads; None when it is missing or fails to load for any reason.
nb::object load_default_provider() {
    try {
        return nb::module_::import_("uvloop");
    } catch (nb::python_error&) {
        return nb::none();
    }
}

nb::object new_loop(nb::handle provider) {
    if (vk::truthy(provider)) {
        if (nb::hasattr(provider, "new_event_loop")) return provider.attr("new_event_loop")();
        provider.attr("install")();  // a provider without a factory of its own
    }
    return vk::import("asyncio").attr("new_event_loop")();
}

// One coroutine becomes one task; any other iterable gives a task per element. A coroutine
// is recognised first: coroutines of C++ functions are iterable, like generator-based ones.
void launch(nb::handle loop, nb::handle main) {
    const nb::object create_task = loop.attr("create_task");
    if (vk::truthy(vk::import("asyncio").attr("iscoroutine")(main))) {
        create_task(main);
        return;
    }
    nb::iterator items;
    try {
        items = nb::iter(main);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        create_task(main);
        return;
    }
    for (nb::handle item : items) create_task(item);
}

// A signal that comes just before the loop blocks in its selector is handled only once the
// selector returns, up to its timeout (an hour, for a task asleep that long): the handler runs
// between bytecodes, and the selector was not interrupted. While the loop is ours, each signal
// also writes to a socket the loop watches, which wakes it, and the handler (Ctrl-C's
// KeyboardInterrupt) runs at once. Python runs signal handlers on the main thread alone: a loop
// run elsewhere is left as it is.
class SignalWakeup {
  public:
    explicit SignalWakeup(nb::handle loop) : loop_(nb::borrow(loop)) {
        nb::object pair = vk::import("socket").attr("socketpair")();
        nb::object read = pair[0], write = pair[1];
        read.attr("setblocking")(false);
        write.attr("setblocking")(false);
        try {
            previous_ = vk::import("signal").attr("set_wakeup_fd")(write.attr("fileno")(),
                                                                   nb::arg("warn_on_full_buffer") = false);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // not the main thread
            read.attr("close")();
            write.attr("close")();
            return;
        }
        try {
            loop.attr("add_reader")(read.attr("fileno")(), nb::cpp_function([read]() {
                                        try {
                                            while (vk::truthy(read.attr("recv")(4096))) {
                                            }
                                        } catch (nb::python_error& e) {
                                            if (!e.matches(PyExc_BlockingIOError)) throw;
                                        }
                                    }));
        } catch (...) {
            restore(read, write);
            throw;
        }
        read_ = read;
        write_ = write;
    }
    SignalWakeup(const SignalWakeup&) = delete;
    SignalWakeup& operator=(const SignalWakeup&) = delete;

    // Before the loop closes: its reader goes, and the previous wakeup is set again.
    void release() {
        if (!read_.is_valid()) return;
        const nb::object read = std::move(read_), write = std::move(write_);
        try {
            loop_.attr("remove_reader")(read.attr("fileno")());
        } catch (...) {
            restore(read, write);
            throw;
        }
        restore(read, write);
    }

    ~SignalWakeup() {
        if (!read_.is_valid()) return;
        try {
            restore(read_, write_);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("orbelline");
        }
    }

  private:
    void restore(nb::handle read, nb::handle write) {
        vk::import("signal").attr("set_wakeup_fd")(previous_);
        read.attr("close")();
        write.attr("close")();
    }

    nb::object loop_, read_, write_, previous_;
};

void close_loop(nb::handle loop, SignalWakeup& wakeup) {
    try {
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    } catch (...) {
        // The wake-up's reader still leaves the loop before its socket closes (a reader left on
        // a closed socket fails or spins the loop's next poll), and the loop still closes; the
        // finalising's failure is the one that passes.
        vk::cleanup(loop, [&] { wakeup.release(); });
        vk::cleanup(loop, [&] { loop.attr("close")(); });
        throw;
    }
    wakeup.release();
    loop.attr("close")();
    say("Done!");
}

void shutdown_exception_handler(nb::handle loop, nb::handle context) {
    const nb::object error = context.attr("get")("exception");
    if (!error.is_none() && nb::isinstance(error, vk::import("asyncio").attr("CancelledError"))) return;
    loop.attr("default_exception_handler")(context);
}

void shutdown() {
    const nb::handle asyncio = vk::import("asyncio");
    const nb::object loop = asyncio.attr("get_event_loop")();
    say("Caught exit request. Canceling tasks...");
    loop.attr("set_exception_handler")(vk::module_global("shutdown_exception_handler"));

    const nb::object tasks = asyncio.attr("all_tasks")(loop);
    const nb::object group = asyncio.attr("gather")(*tasks, nb::arg("return_exceptions") = true);
    // Nothing left to wait for: a stop request would only linger and cut short the
    // finalising of async generators that follows.
    if (!vk::truthy(group.attr("done")())) {
        group.attr("add_done_callback")(nb::cpp_function([loop](nb::handle) { loop.attr("stop")(); }));
    }
    group.attr("cancel")();

    while (!vk::truthy(group.attr("done")()) && !vk::truthy(loop.attr("is_closed")())) {
        say("Not done...");
        bool interrupted_again = false;
        try {
            loop.attr("run_forever")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            interrupted_again = true;
        }
        if (interrupted_again) vk::import("sys").attr("exit")(1);
    }
}

void orbelline(nb::handle main, nb::handle customloop) {
    const nb::handle asyncio = vk::import("asyncio");
    const nb::object loop = new_loop(customloop);
    asyncio.attr("set_event_loop")(loop);
    // The loop is ours: whatever happens, it is no longer the thread's loop afterwards.
    struct Unset {
        nb::handle asyncio;
        ~Unset() {
            try {
                asyncio.attr("set_event_loop")(nb::none());
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("orbelline");
            }
        }
    } const unset{asyncio};

    std::optional<SignalWakeup> wakeup;
    try {
        launch(loop, main);
        wakeup.emplace(loop);
    } catch (...) {
        loop.attr("close")();
        throw;
    }

    std::exception_ptr pending;
    bool interrupted = false;
    try {
        loop.attr("run_forever")();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            interrupted = true;
        } else {
            pending = std::current_exception();
        }
    } catch (...) {
        pending = std::current_exception();
    }
    if (interrupted) {
        try {
            shutdown();
        } catch (...) {
            pending = std::current_exception();
        }
    }
    close_loop(loop, *wakeup);
    if (pending) std::rethrow_exception(pending);
}

}  // namespace

VK_MODULE(orbelline, m) {
    m.doc() = "Run a program's coroutines on one event loop with an orderly Ctrl-C shutdown.";
    const nb::object provider = load_default_provider();
    m.def("orbelline", &orbelline, nb::arg("main").none(), nb::arg("customloop").none() = provider,
          "Launch `main` (a coroutine, or an iterable of coroutines) as tasks and run the loop until\n"
          "it is stopped or Ctrl-C; the first Ctrl-C cancels and awaits every task, a second exits\n"
          "with status 1. `customloop` provides the loop: its own `new_event_loop()` when it has\n"
          "one (uvloop, the default when installed), otherwise `install()` and then asyncio's\n"
          "loop; None keeps asyncio's own loop.");
    m.def("shutdown", &shutdown,
          "Cancel every unfinished task of the current loop and run the loop until all have ended.");
    m.def("shutdown_exception_handler", &shutdown_exception_handler, nb::arg("loop").none(),
          nb::arg("context").none(),
          "Loop exception handler for shutdown: cancellations are quiet, anything else is reported.");
}
