// A worker process: brellineProcess gives it a title, asks for SIGKILL when the parent dies,
// makes its own event loop and runs the stage on it. The stage binds the worker's pipes to that
// loop, starts its endpoint in the background, runs the start-up hook, then hands every value of
// its inbound pipes, one at a time, to the forward function.
//
// A stage that fails (anything but a failed value of the forward function, which is logged and
// dropped) stops the loop, and the process ends with status 1 so that its supervisor sees it. So
// does a write to a next stage that has gone (its pipe broken), by any form of send, and the end
// of an inbound pipe whose writer has gone (said as such, not as the empty frame it reads as). After each
// value the worker waits while the writes queued on an outbound pipe hold more than
// MAX_QUEUED_BYTES of memory (their bytes and what each queued frame costs besides).
#include "brelline.hpp"

#include <halvix/netlog.hpp>

#include <csignal>

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace brelline {
namespace {
using namespace nb::literals;
using namespace vk::literals;

bool set(nb::handle value) {
    return !value.is_none() && vk::truthy(value);
}

bool is_coroutine_function(nb::handle fn) {
    return vk::truthy(vk::attr_path<"inspect.iscoroutinefunction">()(fn));
}

// Whether the forward function declares its value (second positional parameter) as bytes.
bool wants_raw(nb::handle forward) {
    nb::object spec = vk::attr_path<"inspect.getfullargspec">()(forward);
    nb::object parameter = spec.attr("args")[1];
    nb::object declared = spec.attr("annotations").attr("get")(parameter);
    return declared.is(vk::builtin_type<nb::bytes>());
}

bool g_in_worker = false;     // this process runs a stage
bool g_stage_failed = false;  // a write found the next stage gone: end with a failure status
bool g_ending = false;        // the loop has stopped; its pending tasks are being finished
nb::handle g_pipeline_pipes;  // every Pipe of the pipeline, set before the fork

bool holds(nb::handle pipes, nb::handle pipe) {
    if (pipes.is_none()) return false;
    for (nb::handle each : pipes) {
        if (each.is(pipe)) return true;
    }
    return false;
}

// A worker keeps only the ends it uses: the read ends of its inbound pipes and the write ends of
// its outbound ones. Once every other process has let go of a pipe, a stage that ends is seen by
// its neighbours: the writer before it gets EPIPE. Descriptors a program handed in (readPipes)
// are its own and stay as they are.
void close_foreign_ends(nb::handle p) {
    if (!g_pipeline_pipes.is_valid()) return;
    nb::object inbound = p.attr("inbound");
    nb::object outbound = p.attr("outbound");
    for (nb::handle record : g_pipeline_pipes) {
        nb::object pipe = record.attr("pipe");
        if (vk::truthy(pipe.attr("readFromFd"))) continue;
        if (!holds(inbound, record)) pipe.attr("closeEnd")("read");
        if (!holds(outbound, record)) pipe.attr("closeEnd")("write");
    }
}

// Whether an inbound pipe has ended: drained, and no process holds its write end any more.
bool an_inbound_pipe_ended(nb::handle inbound) {
    for (nb::handle record : inbound) {
        nb::object read_end = record.attr("pipe").attr("read_fd");
        if (!nb::isinstance<nb::int_>(read_end)) continue;
        pollfd watched{nb::cast<int>(read_end), POLLIN, 0};
        if (::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0 &&
            (watched.revents & POLLIN) == 0)
            return true;
    }
    return false;
}

// After each value: the plain sends it made start (and queue what the pipe cannot take yet),
// then the worker waits while the writes queued on any outbound pipe hold more than
// MAX_QUEUED_BYTES of memory, so that a slow next stage slows this one instead of filling it.
vk::Coro outbound_room(nb::object outbound) {
    if (plain_sends_unstarted() > 0) co_await vk::sleep(0);
    const std::optional<long long> bound = vk::bound_setting("MAX_QUEUED_BYTES", {.none = true});
    if (!bound || outbound.is_none()) co_return nb::none();
    const nb::int_ most(*bound);
    for (nb::handle record : outbound) {
        nb::object pipe = record.attr("pipe");
        if (nb::int_(pipe.attr("held")()) > most) co_await pipe.attr("waitHeld")(most);
    }
    co_return nb::none();
}

// The stage; answers whether it ended because the previous stage has gone (said already).
vk::Coro run_processing(nb::object p) {
    nb::object inbound = p.attr("inbound");
    nb::object outbound = p.attr("outbound");
    nb::object pipes = vk::builtin("list")(inbound) + vk::builtin("list")(outbound);
    for (nb::handle pipe : pipes) pipe.attr("pipe").attr("setup")();

    nb::object server = p.attr("server");
    require(!(set(server) && set(inbound) && set(outbound)),
            "Server layers can't have inbound and outbound pipes at the same time!");
    if (set(server)) {
        nb::object run = server(p, p.attr("forwardFromClient"));
        keep_until_done(vk::attr_path<"asyncio.get_running_loop">()().attr("create_task")(run()));
    }

    nb::object startup = p.attr("startup");
    if (set(startup)) {
        if (is_coroutine_function(startup)) {
            co_await startup(p);
        } else {
            startup(p);
        }
    }
    if (!set(inbound)) co_return nb::bool_(false);

    nb::object forward = p.attr("forwardFromInternal");
    require(set(forward), "No forward for level?");
    nb::object merged = name("Perpetra")();
    const bool raw = wants_raw(forward);
    for (nb::handle pipe : inbound)
        merged.attr("addRunner")(pipe.attr("pipe").attr(raw ? "readActual" : "readPickle"));
    const bool awaited = is_coroutine_function(forward);

    nb::object items = merged.attr("runForever")().attr("__aiter__")();
    for (;;) {
        const std::optional<nb::object> next = co_await vk::anext(items);
        if (!next) break;
        const nb::object item = *next;
        // An ended pipe reads as an empty frame (which a decoded stage cannot parse), or as a frame
        // cut short when its writer went in the middle of one.
        nb::object value;
        std::optional<nb::python_error> unread;
        try {
            value = co_await item;
        } catch (nb::python_error& e) {
            unread.emplace(std::move(e));
        }
        const bool maybe_ended = unread ? unread->matches(PyExc_ValueError) || unread->matches(PyExc_EOFError)
                                        : raw && nb::len(value) == 0;
        if (maybe_ended && an_inbound_pipe_ended(inbound)) {
            vk::log::error("The previous stage has gone (an inbound pipe ended): this worker ends");
            co_return nb::bool_(true);
        }
        if (unread) throw std::move(*unread);
        std::optional<nb::python_error> failure;
        try {
            nb::object answer = forward(p, value);
            if (awaited) co_await answer;
        } catch (nb::python_error& e) {
            // A value that fails is dropped; a next stage that has gone ends this one.
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_BrokenPipeError)) throw;
            failure.emplace(std::move(e));
        }
        if (failure) {
            if (awaited) {
                vk::log::exception(*failure, "Error while iterating async worker? {}, {}", p, value);
            } else {
                vk::log::exception(*failure, "Error while iterating worker? {}, {}", p, value);
            }
        }
        co_await outbound_room(outbound);
    }
    co_return nb::bool_(false);
}

// The stage inside a logging context naming the worker; answers whether the stage failed.
vk::Coro start_processing(nb::object p) {
    nb::object context = vk::log::logger().attr("contextualize")("task_id"_a = p.attr("id"));
    std::optional<nb::python_error> failure;
    bool ended = false;
    context.attr("__enter__")();
    try {
        vk::log::info("Starting...");
        ended = vk::truthy(co_await run_processing(p));
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    context.attr("__exit__")(nb::none(), nb::none(), nb::none());
    if (!failure) co_return nb::bool_(ended);
    if (failure->matches(PyExc_KeyboardInterrupt) || failure->matches(vk::type("asyncio", "CancelledError")))
        co_return nb::bool_(false);
    if (failure->matches(PyExc_BrokenPipeError)) {
        next_stage_gone(*failure);
        co_return nb::bool_(true);
    }
    vk::log::exception(*failure, "huh what?");
    co_return nb::bool_(true);
}

// SIGKILL when the parent dies; a parent gone before the request was made is found at once.
void die_with_parent() {
    vk::import("signal");
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) vk::raise_os_error(errno, nb::none());
    nb::object parent = vk::attr_path<"multiprocessing.parent_process">()();
    if (!parent.is_none() && nb::cast<long>(parent.attr("pid")) != static_cast<long>(::getppid()))
        ::kill(::getpid(), SIGKILL);
}

// The tasks still pending once the loop stopped (the stage itself, plain sends) are cancelled and
// run to their end, instead of being destroyed pending at exit with a warning each.
void finish_pending(nb::handle asyncio, nb::handle loop) {
    nb::object pending = asyncio.attr("all_tasks")(loop);
    if (nb::len(pending) == 0) return;
    g_ending = true;
    for (nb::handle task : pending) task.attr("cancel")();
    nb::object all = asyncio.attr("gather")(*nb::tuple(pending), "return_exceptions"_a = true);
    loop.attr("run_until_complete")(all);
}

void brelline_process(nb::object p) {
    nb::object argv0 = vk::import("sys").attr("argv")[0];
    vk::attr_path<"setproctitle.setproctitle">()(
        vk::format("{} [{}:{}]", argv0, p.attr("mode"), p.attr("id")));
    if (vk::truthy(name("isLinux"))) die_with_parent();
    g_in_worker = true;
    close_foreign_ends(p);

    // A forked worker must not touch the loop it inherited from its parent: it makes its own.
    nb::handle asyncio = vk::import("asyncio");
    nb::object loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    nb::object task = loop.attr("create_task")(start_processing(p));
    task.attr("add_done_callback")(nb::cpp_function([loop](nb::handle done) {
        if (g_ending || vk::truthy(done.attr("cancelled")())) return;
        if (vk::truthy(done.attr("result")())) loop.attr("stop")();
    }));
    loop.attr("run_forever")();
    const bool failed =
        g_stage_failed || (vk::truthy(task.attr("done")()) && !vk::truthy(task.attr("cancelled")()) &&
                           vk::truthy(task.attr("result")()));
    finish_pending(asyncio, loop);
    loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
    loop.attr("close")();
    if (failed || g_stage_failed) vk::attr_path<"sys.exit">()(1);
}

}  // namespace

void next_stage_gone(nb::python_error& error) {
    if (!g_in_worker) throw std::move(error);
    if (g_stage_failed) return;  // every write still queued fails the same way: said once
    g_stage_failed = true;
    vk::log::error("The next stage has gone ({}): this worker ends", halvix::netlog::reason(error));
    if (!g_ending) vk::attr_path<"asyncio.get_running_loop">()().attr("stop")();
}

void set_pipeline_pipes(nb::object pipes) {
    if (g_pipeline_pipes.is_valid()) g_pipeline_pipes.dec_ref();
    g_pipeline_pipes = pipes.release();
}

void define_process_entry(nb::module_& m) {
    m.def("brellineProcess", &brelline_process, "p"_a.none(),
          "Entry point of a worker process: run the stage of the Process record `p` on a loop of its own.");
}

}  // namespace brelline
