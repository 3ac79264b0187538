// Tuvrelin: a pool of worker processes that run one target function over argument tuples
// taken from one shared joinable queue.
//
// Entering the pool starts the workers (daemon processes of the platform's default start
// method) and answers the queue's `put`; leaving it puts one end marker (None) per worker,
// waits until every item has been acknowledged, joins each worker (terminating one still
// alive after 5 s) and closes the queue. The drain wait also ends once no worker is alive
// any more (a worker killed or ended by an unexpected item can never acknowledge the rest),
// and a start that fails part-way terminates the workers it already started.
//
// The worker loop `_process_task_executor` runs in the children; it is wrapped by loguru's
// `catch`, so nothing escapes a worker. Results are not collected: a task writes or logs
// what it produces.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr double kJoinSeconds = 5.0;
constexpr double kDrainPollSeconds = 0.05;

nb::object target_name(nb::handle target) {
    return vk::builtin("getattr")(target, "__name__", "unknown_function");
}

bool is_interrupt(const nb::python_error& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

// ---------------------------------------------------------------------------- worker loop

void run_one(nb::handle task_queue, nb::handle task_function, nb::handle item, nb::handle name) {
    try {
        task_function(*nb::borrow<nb::tuple>(item));
    } catch (nb::python_error& e) {
        if (is_interrupt(e)) {
            task_queue.attr("task_done")();
            throw;
        }
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::exception(e, "Unhandled exception in background task execution for target: {}.", name);
    }
    task_queue.attr("task_done")();
}

void process_task_executor(nb::object task_queue, nb::object task_function) {
    const nb::object name = target_name(task_function);
    try {
        for (;;) {
            const nb::object item = task_queue.attr("get")();
            if (item.is_none()) {
                task_queue.attr("task_done")();
                vk::log::debug("Worker process received sentinel, exiting.");
                return;
            }
            if (!nb::isinstance<nb::tuple>(item)) {
                vk::raise(PyExc_TypeError, "a task must be a tuple of arguments, not {}",
                          nb::type_name(item.type()));
            }
            run_one(task_queue, task_function, item, name);
        }
    } catch (nb::python_error& e) {
        if (is_interrupt(e)) {
            vk::log::info("Worker process exiting due to KeyboardInterrupt/SystemExit.");
            return;
        }
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::exception(e, "Unexpected error in worker process loop. Exiting.");
    }
}

// ---------------------------------------------------------------------------- the pool

nb::object module_attr(const char* name) {
    return vk::import("halvix.tuvrelin").attr(name);
}

void pool_init(nb::handle self, nb::handle target_function, nb::handle cpu_multiple, nb::handle max_workers) {
    self.attr("target_function") = target_function;
    self.attr("cpu_multiple") =
        nb::float_(vk::expect_double(cpu_multiple, "BackgroundProcessPool", "cpu_multiple"));
    self.attr("max_workers") =
        vk::expect_integer(max_workers, "BackgroundProcessPool", "max_workers", vk::allow_none);
    self.attr("_task_queue") = nb::none();
    self.attr("_processes") = nb::list();
    self.attr("_noop_submit") = module_attr("_noop_submit");
}

long long worker_count(nb::handle self) {
    nb::object n = self.attr("max_workers");
    if (n.is_none()) {
        static const vk::AttrPath cpu_count("os.cpu_count");
        nb::object c = cpu_count();
        if (!vk::truthy(c)) c = nb::int_(4);
        const double product = nb::cast<double>(c) * nb::cast<double>(self.attr("cpu_multiple"));
        n = vk::builtin("round")(nb::float_(product));  // ties to even; fails for inf and nan
    }
    return std::max<long long>(1, vk::clamped(nb::borrow<nb::int_>(n), 1LL, 1LL << 20));
}

// Stops the workers started so far when the start fails part-way, then lets the failure go on.
void abandon_start(nb::handle self) {
    for (nb::handle process : nb::borrow<nb::list>(self.attr("_processes"))) {
        try {
            if (vk::truthy(process.attr("is_alive")())) process.attr("terminate")();
            process.attr("join")();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("stopping a worker of a failed BackgroundProcessPool start");
        }
    }
    self.attr("_processes") = nb::list();
    const nb::object queue = self.attr("_task_queue");
    self.attr("_task_queue") = nb::none();
    if (!queue.is_none()) {
        try {
            queue.attr("close")();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("closing the queue of a failed BackgroundProcessPool start");
        }
    }
}

nb::object pool_enter(nb::handle self) {
    const nb::object target = self.attr("target_function");
    if (target.is_none()) {
        vk::log::debug("No target function provided; BackgroundProcessPool will be a no-op.");
        return self.attr("_noop_submit");
    }
    static const vk::AttrPath joinable_queue("multiprocessing.JoinableQueue");
    const nb::object queue = joinable_queue();
    self.attr("_task_queue") = queue;
    const nb::object name = target_name(target);
    long long n = 0;
    try {
        n = worker_count(self);
        static const vk::AttrPath process_type("multiprocessing.Process");
        const nb::object executor = module_attr("_process_task_executor");
        nb::list processes = nb::borrow<nb::list>(self.attr("_processes"));
        for (long long i = 0; i < n; ++i) {
            const nb::object process = process_type(
                "target"_a = executor, "args"_a = nb::make_tuple(queue, target), "daemon"_a = true);
            process.attr("start")();
            processes.append(process);
            vk::log::debug("Spawned worker process: {} (PID: {}) for target: {}", process.attr("name"),
                           process.attr("pid"), name);
        }
    } catch (nb::python_error&) {
        abandon_start(self);
        throw;
    }
    // Attributed to the code that entered the pool.
    vk::import("loguru")
        .attr("logger")
        .attr("opt")("depth"_a = 0)
        .attr("info")("BackgroundProcessPool started with {} worker process(es) for target: {}.", n, name);
    return queue.attr("put");
}

bool any_alive(nb::handle processes) {
    for (nb::handle process : processes) {
        if (vk::truthy(process.attr("is_alive")())) return true;
    }
    return false;
}

// Waits until every item put into the queue has been acknowledged, or until no worker is left
// that could acknowledge the rest. Answers whether the queue drained.
bool wait_for_drain(nb::handle queue, nb::handle processes) {
    const nb::object condition = queue.attr("_cond");
    const nb::object unfinished = queue.attr("_unfinished_tasks").attr("_semlock");
    for (;;) {
        condition.attr("acquire")();
        bool drained = false;
        try {
            drained = vk::truthy(unfinished.attr("_is_zero")());
            if (!drained) condition.attr("wait")(kDrainPollSeconds);
        } catch (nb::python_error&) {
            condition.attr("release")();
            throw;
        }
        condition.attr("release")();
        if (drained) return true;
        if (!any_alive(processes)) return vk::truthy(unfinished.attr("_is_zero")());
    }
}

nb::object pool_exit(nb::handle self, nb::args) {
    const nb::list processes = nb::borrow<nb::list>(self.attr("_processes"));
    const nb::object queue = self.attr("_task_queue");
    if (nb::len(processes) == 0 || queue.is_none()) {
        vk::log::debug("BackgroundProcessPool exiting (no-op or not started).");
        return nb::none();
    }
    vk::log::debug("BackgroundProcessPool shutting down. Signaling workers to exit...");
    for (size_t i = 0; i < nb::len(processes); ++i) queue.attr("put")(nb::none());

    vk::log::debug("Waiting for all tasks to be processed...");
    if (wait_for_drain(queue, processes)) {
        vk::log::debug("All tasks processed.");
    } else {
        vk::log::warning(
            "No worker process is left to take the remaining queued items; not waiting for them.");
    }

    vk::log::debug("Joining worker processes...");
    for (nb::handle process : processes) {
        process.attr("join")(kJoinSeconds);
        if (vk::truthy(process.attr("is_alive")())) {
            vk::log::warning(
                "Worker process {} (PID: {}) did not exit cleanly after sentinel and timeout, terminating.",
                process.attr("name"), process.attr("pid"));
            process.attr("terminate")();
            process.attr("join")();
        }
        vk::log::debug("Joined worker process: {} (PID: {})", process.attr("name"), process.attr("pid"));
    }
    queue.attr("close")();
    queue.attr("join_thread")();
    vk::log::info("BackgroundProcessPool for target {} shut down successfully.",
                  target_name(self.attr("target_function")));
    self.attr("_processes") = nb::list();
    self.attr("_task_queue") = nb::none();
    return nb::none();
}

}  // namespace

VK_MODULE(tuvrelin, m) {
    m.doc() = "A pool of worker processes running one function over argument tuples from a shared queue.";

    m.def("_noop_submit", [](nb::args, nb::kwargs) {}, "Accepts any arguments and does nothing.");
    m.def("_process_task_executor", &process_task_executor, "task_queue"_a, "task_function"_a,
          "The worker loop: calls `task_function` with each task tuple taken from `task_queue` until its end "
          "marker "
          "(None).");
    // Workers run the loop wrapped by loguru's catch, so nothing escapes a worker unlogged.
    m.attr("_process_task_executor") =
        vk::import("loguru").attr("logger").attr("catch")(m.attr("_process_task_executor"));

    const nb::object cls = vk::builtin("type")("BackgroundProcessPool", nb::make_tuple(), nb::dict());
    cls.attr("__module__") = "halvix.tuvrelin";
    cls.attr("__doc__") =
        "Runs `target_function` in worker processes over submitted argument tuples.\n\n"
        "    with BackgroundProcessPool(work, max_workers=4) as submit:\n"
        "        submit((1, 2))\n\n"
        "Without `max_workers` the pool starts round(processors x cpu_multiple) workers (at least one);\n"
        "leaving the scope lets every submitted task finish. A None target makes a pool that does nothing.";
    cls.attr("__init__") = nb::cpp_function(&pool_init, nb::name("__init__"), nb::scope(cls), nb::is_method(),
                                            "target_function"_a.none(), "cpu_multiple"_a.none() = 1.0,
                                            "max_workers"_a.none() = nb::none());
    cls.attr("__enter__") =
        nb::cpp_function(&pool_enter, nb::name("__enter__"), nb::scope(cls), nb::is_method(),
                         "Starts the workers; answers the submit operation.");
    cls.attr("__exit__") =
        nb::cpp_function(&pool_exit, nb::name("__exit__"), nb::scope(cls), nb::is_method(),
                         "Lets every submitted task finish, stops the workers, closes the queue.");
    m.attr("BackgroundProcessPool") = cls;
}
