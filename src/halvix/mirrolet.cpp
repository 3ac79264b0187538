// Mirrolet: named background tasks on the host's event loop, their schedules and a registry.
//
// Building a `Mirrolet` starts it: its post-construction step puts the runner `starter` on the
// running loop as a task named after the record. The runner waits for the schedule's start,
// then makes `runtimes` passes, each recorded in the schedule (`started`, `stopped`,
// `runcount`) and followed by `pause` seconds. A failing pass is logged under the task's name
// and ends the task with its error; a cancellation while the work runs still records the pass
// and pauses before it ends the task, so a second cancellation is needed to cut the pause.
//
// Everything runs on the loop's thread and nothing is locked. Completion callbacks (`final`)
// run inside the task's done notification; each runs even when an earlier one failed, and a
// failure goes to the loop's exception handler, so a registry's clean-up is never skipped.
// The registry `Mirrolets` keeps a task from `create` until that clean-up has run.
#include <algorithm>
#include <climits>
#include <optional>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace {

bool assertions_enabled() {
    return nb::cast<long long>(vk::import("sys").attr("flags").attr("optimize")) == 0;
}

// A new list of the items of any iterable (a snapshot of a set that may change meanwhile).
nb::list list_of(nb::handle iterable) {
    return nb::borrow<nb::list>(vk::builtin("list")(iterable));
}

// ---------------------------------------------------------------------------- BGSchedule

// The module setting CLOCK (read at every use) names the clock: wall time by default; a host
// whose market runs on a clock of its own (the simulated terminal) hands its own, so that a task
// scheduled on that clock waits by it.
nb::object schedule_now(nb::handle self) {
    return vk::module_global("CLOCK")(self.attr("tz"));
}

// Waits `seconds` of the schedules' clock. The module setting SLEEP (read at every use) is that
// clock's sleep; none means wall seconds, right for the default clock. A clock of its own that
// runs slower or faster than this machine's (a market under load, a fast market) needs its own
// sleep: measured in wall seconds, a wait worked out on it would end early or late.
vk::Sleep clock_sleep(nb::handle seconds) {
    const nb::object sleep = vk::module_global("SLEEP");
    if (sleep.is_none()) return vk::sleep(seconds);
    return vk::Sleep{sleep(seconds)};
}

void schedule_post_init(nb::handle self) {
    const nb::object created = self.attr("now")();
    self.attr("created") = created;
    if (self.attr("start").is_none()) self.attr("start") = created;
    const nb::object delay = self.attr("delay");
    if (vk::truthy(delay)) {
        self.attr("start") = self.attr("start") + vk::attr_path<"datetime.timedelta">()("days"_a = delay);
    }
}

// ---------------------------------------------------------------------------- Mirrolet runner

// Closes the work held in a one-item list on every way out of the runner, so a coroutine that
// never ran is discarded without running.
void close_work(nb::handle holder) {
    const nb::object work = nb::borrow(holder)[0];
    if (!work.is_none() && nb::hasattr(work, "close")) work.attr("close")();
}

long long pass_count(nb::handle runtimes) {
    const nb::handle index = vk::cached<"operator.index">();
    return vk::clamped(index(runtimes), 0, LLONG_MAX);
}

vk::Coro starter(nb::object self) {
    nb::list holder;
    holder.append(nb::none());
    static const nb::handle closer = nb::cpp_function(&close_work).release();  // kept for the process
    const vk::AtExit close(closer, holder);

    const nb::object coroutine = self.attr("coroutine");
    const bool repeating = vk::truthy(vk::attr_path<"inspect.iscoroutinefunction">()(coroutine));
    nb::object schedule = self.attr("schedule");
    if (!repeating) {
        if (assertions_enabled() && schedule.attr("runtimes") > nb::int_(1)) {
            vk::raise(PyExc_AssertionError,
                      "For repeating events, you must provide a coroutine _function_ instead of a single "
                      "coroutine");
        }
        holder[0] = coroutine;
    }

    const nb::object wait = (schedule.attr("start") - schedule.attr("now")()).attr("total_seconds")();
    if (wait > nb::int_(0)) co_await clock_sleep(wait);

    const nb::handle cancelled_error = vk::cached<"asyncio.CancelledError">();
    const long long passes = pass_count(schedule.attr("runtimes"));
    for (long long i = 0; i < passes; ++i) {
        nb::object failure;  // the pass's error, raised again once the pass is recorded
        bool last = false;
        try {
            schedule = self.attr("schedule");
            const nb::object began = schedule.attr("now")();
            schedule.attr("started").attr("append")(began);
            const nb::object stop = schedule.attr("stop");
            if (!stop.is_none() && stop <= began) {
                last = true;
            } else {
                if (repeating) holder[0] = coroutine();
                co_await nb::object(holder[0]);
            }
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_GeneratorExit)) throw;  // closed: the frame cannot wait any more
            if (!e.matches(cancelled_error)) {
                schedule.attr("pause") = nb::int_(0);
                vk::log::exception(e, "[{}] Exception: {}", self.attr("name"), nb::str(e.value()));
            }
            failure = nb::borrow(e.value());
        }
        schedule.attr("stopped").attr("append")(schedule.attr("now")());
        schedule.attr("runcount") = schedule.attr("runcount") + nb::int_(1);
        const nb::object pause = schedule.attr("pause");
        if (vk::truthy(pause)) co_await clock_sleep(pause);
        if (failure.is_valid()) {
            vk::raise_object(failure);
        }
        if (last) break;
    }
    co_return nb::none();
}

void mirrolet_post_init(nb::object self) {
    const nb::object loop = vk::attr_path<"asyncio.get_running_loop">()();
    static const nb::handle make_starter = vk::coroutine_function("starter", &starter).release();
    const nb::object task = loop.attr("create_task")(make_starter(self), "name"_a = self.attr("name"));
    self.attr("task") = task;
    task.attr("add_done_callback")(self.attr("task_done"));
}

nb::object new_identifier() {
    return vk::attr_path<"uuid.uuid4">()().attr("hex")[nb::slice(nb::none(), nb::int_(8), nb::none())];
}

Py_hash_t mirrolet_hash(nb::handle self) {
    return nb::hash(nb::make_tuple(self.attr("name"), self.attr("created")));
}

// Every callable of `final` gets the record; one failing does not keep the others from running.
void task_done(nb::object self, nb::handle /*task*/) {
    // A task cancelled before its runner's first step never reached the work: discard it unrun.
    const nb::object work = self.attr("coroutine");
    const bool unstarted_python =
        work.type().is(vk::cached<"types.CoroutineType">()) &&
        nb::str(vk::attr_path<"inspect.getcoroutinestate">()(work)).equal(nb::str("CORO_CREATED"));
    // A C++ coroutine here has finished, been closed, or never started: closing is safe in each.
    if (unstarted_python || vk::is_cpp_coroutine(work)) work.attr("close")();
    const nb::list callbacks = list_of(self.attr("final"));
    for (nb::handle callback : callbacks) {
        try {
            callback(self);
        } catch (nb::python_error& e) {
            nb::object loop = nb::none();
            if (nb::hasattr(self, "task")) loop = self.attr("task").attr("get_loop")();
            if (loop.is_none()) {
                e.discard_as_unraisable("a final callback of a Mirrolet");
                continue;
            }
            nb::dict context;
            context["message"] =
                vk::pystr(vk::format("Exception in a final callback of task {}", self.attr("name")));
            context["exception"] = e.value();
            context["task"] = self.attr("task");
            loop.attr("call_exception_handler")(context);
        }
    }
}

bool mirrolet_stop(nb::handle self) {
    if (!nb::hasattr(self, "task")) return false;
    const nb::object task = self.attr("task");
    if (task.is_none() || vk::truthy(task.attr("done")())) return false;
    task.attr("cancel")();
    return true;
}

void mirrolet_del(nb::handle self) {
    try {
        mirrolet_stop(self);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
}

void mirrolet_report(nb::handle self) {
    const nb::object meta = self.attr("meta");
    const nb::str meta_text = vk::truthy(meta) ? vk::pystr(vk::format(" :: [{}] ", meta)) : nb::str("");
    const nb::object created = self.attr("created");
    const nb::object name = self.attr("name");
    const nb::object schedule = self.attr("schedule");
    vk::log::info("[{} :: {}{} :: {}] {}", created, name, meta_text, vk::builtin("id")(self),
                  self.attr("coroutine"));
    vk::log::info("[{} :: {}{}] Schedule: {}", created, name, meta_text,
                  vk::attr_path<"pprint.pformat">()(schedule));
    const nb::object started = schedule.attr("started");
    const nb::object stopped = schedule.attr("stopped");
    vk::log::info("[{} :: {}{}] Started: {} Stopped: {}", created, name, meta_text, started, stopped);
    nb::list durations;
    const size_t n = std::min(nb::len(started), nb::len(stopped));
    for (size_t i = 0; i < n; ++i) durations.append(stopped[i] - started[i]);
    vk::log::info("[{} :: {}{}] Durations: {}", created, name, meta_text, durations);
}

// ---------------------------------------------------------------------------- Mirrolets

nb::list by_creation(nb::handle self) {
    nb::list tasks = list_of(self.attr("tasks"));
    static const nb::handle key =
        nb::cpp_function([](nb::handle task) { return task.attr("schedule").attr("created"); }).release();
    tasks.attr("sort")("key"_a = key);
    return tasks;
}

nb::object registry_create(nb::object self, nb::args args, nb::kwargs kwargs) {
    const nb::object task = vk::import("halvix.mirrolet").attr("Mirrolet")(*args, **kwargs);
    self.attr("tasks").attr("add")(task);
    task.attr("add_done_callback")(self.attr("cleanup"));
    return task;
}

bool registry_stop_id(nb::handle self, nb::handle task_id) {
    const nb::handle id = vk::builtin("id");
    for (nb::handle task : by_creation(self)) {
        if (task.attr("id").equal(task_id) || id(task).equal(task_id)) {
            return vk::truthy(task.attr("stop")());
        }
    }
    return false;
}

// The task leaves the set even when the registry's own `final` fails; that failure then goes on
// to the done notification, which hands it to the loop's exception handler.
void registry_cleanup(nb::handle self, nb::handle task) {
    const nb::object final = self.attr("final");
    const nb::object tasks = self.attr("tasks");
    try {
        if (!final.is_none()) final();
    } catch (nb::python_error&) {
        tasks.attr("discard")(task);
        throw;
    }
    tasks.attr("remove")(task);
}

bool registry_contains(nb::handle self, nb::handle name) {
    for (nb::handle task : self.attr("tasks")) {
        if (task.attr("name").equal(name)) return true;
    }
    return false;
}

nb::set registry_cancel(nb::handle self, nb::handle name) {
    nb::set found;
    for (nb::handle task : list_of(self.attr("tasks"))) {
        if (task.attr("name").equal(name)) {
            found.add(task);
            task.attr("stop")();
        }
    }
    return found;
}

}  // namespace

VK_MODULE(mirrolet, m) {
    m.doc() =
        "Named background tasks on the event loop (Mirrolet), their schedules (BGSchedule) and a registry "
        "(Mirrolets).\n\nCLOCK: the clock of every schedule, called with a zone and answering the current "
        "time in it (default: datetime.datetime.now, wall time).\n\nSLEEP: the sleep of that clock, called "
        "with seconds on it and awaited, for the wait before the first pass and the pauses (default: None, "
        "wall seconds).";
    const nb::object utc = vk::import("datetime").attr("timezone").attr("utc");
    const nb::handle list = vk::builtin("list");
    // The clock of every schedule: called with a zone, it answers the current time in that zone.
    m.attr("CLOCK") = vk::import("datetime").attr("datetime").attr("now");
    // Its sleep, awaited with seconds on that clock; None: wall seconds.
    m.attr("SLEEP") = nb::none();

    const nb::object schedule =
        vk::Record(m, "BGSchedule")
            .doc(
                "When a background task runs: from `start` (default: its creation, moved by `delay` days), "
                "`runtimes` passes with `pause` seconds after each, none from `stop` on; `started`, "
                "`stopped` and `runcount` record the passes. Times are in `tz` (UTC by default).")
            .field("start", nb::none())
            .field("stop", nb::none())
            .field("delay", nb::int_(0))
            .field("runtimes", nb::int_(1))
            .field("pause", nb::int_(0))
            .field("created", vk::FieldOpts{.init = false})
            .field_factory("started", list)
            .field_factory("stopped", list)
            .field("runcount", nb::int_(0))
            .field("tz", utc)
            .method("now", &schedule_now, "The current time in the schedule's zone.")
            .post_init(&schedule_post_init)
            .option("slots", nb::bool_(true))
            .build();

    vk::Record(m, "Mirrolet")
        .doc(
            "A named background task: `coroutine` (an async function run once per pass, or one awaitable) "
            "runs on the event loop as its `schedule` says. Building the record starts it; awaiting it "
            "awaits the task; dropping it stops the task.")
        .field("name")
        .field("coroutine")
        .field_factory("id", nb::cpp_function(&new_identifier))
        .field_factory("schedule", schedule)
        .field("task", vk::FieldOpts{.init = false, .repr = false})
        .field_factory("final", vk::builtin("set"), vk::FieldOpts{.repr = false})
        .field("meta", nb::none())
        .post_init(&mirrolet_post_init)
        .method("__hash__", &mirrolet_hash)
        .property(
            "created", [](nb::handle self) { return self.attr("schedule").attr("created"); },
            "The schedule's creation time.")
        .property(
            "started", [](nb::handle self) { return self.attr("schedule").attr("started"); },
            "The start time of every pass (the schedule's own list).")
        .property(
            "stopped", [](nb::handle self) { return self.attr("schedule").attr("stopped"); },
            "The end time of every pass (the schedule's own list).")
        .method(
            "add_done_callback", [](nb::handle self, nb::handle cb) { self.attr("final").attr("add")(cb); },
            "cb"_a,
            "Adds `cb` to `final`: it is called with the record when the event loop reports the task as "
            "done.")
        .method("task_done", &task_done, "task"_a,
                "The task's done callback: runs every callable of `final`.")
        .method("stop", &mirrolet_stop,
                "Requests the task's cancellation; true when requested now, false when it has ended or never "
                "began.")
        .method("__await__", [](nb::handle self) { return self.attr("task").attr("__await__")(); })
        .method("__del__", &mirrolet_del)
        .method("report", &mirrolet_report, "Logs the task, its schedule, its passes and their durations.")
        .option("slots", nb::bool_(true))
        .build();

    vk::Record(m, "Mirrolets")
        .doc(
            "A registry of background tasks: `create` builds a Mirrolet and keeps it until its task has "
            "ended; "
            "`final` (no arguments) is called as each leaves.")
        .field("name")
        .field_factory("tasks", vk::builtin("set"))
        .field("final", nb::none())
        .method("create", &registry_create,
                "Builds and registers a Mirrolet from the arguments of its constructor.")
        .method(
            "stop", [](nb::handle, nb::handle task) { return task.attr("stop")(); }, "task"_a,
            "Requests the task's cancellation (Mirrolet.stop).")
        .method("stopId", &registry_stop_id, "taskId"_a,
                "Stops the earliest task whose `id` (a text) or identity number (an integer) is `taskId`.")
        .method("cleanup", &registry_cleanup, "task"_a, "Calls `final`, then takes the ended task out.")
        .method("__len__", [](nb::handle self) -> size_t { return nb::len(nb::object(self.attr("tasks"))); })
        .method("__iter__", [](nb::handle self) { return nb::iter(by_creation(self)); })
        .method("__contains__", &registry_contains)
        .method("cancel", &registry_cancel, "name"_a,
                "Requests the stop of every task named `name`; answers the set of them.")
        .method(
            "report",
            [](nb::handle self) {
                for (nb::handle task : by_creation(self)) task.attr("report")();
            },
            "Reports every task, earliest first.")
        .option("slots", nb::bool_(true))
        .build();

    vk::Record(m, "MirroletsAvailable")
        .doc(
            "Task request names and the function or coroutine function behind each. A running task's "
            "coroutine cannot be saved, so schedules that outlive a restart would keep a request's name and "
            "arguments and rebuild the task from this table.")
        .field_factory("requestTarget", vk::builtin("dict"))
        .option("slots", nb::bool_(true))
        .build();
}
