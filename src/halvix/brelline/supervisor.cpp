// Brelline.start: one daemon process per record (the last layer first), then supervision. The
// supervisor waits on every worker at once, so any worker that dies is noticed when it dies;
// the program then ends with -1 (a worker failed), -2 (another exit request) or -3 (Ctrl-C).
// When every worker has ended cleanly it ends with 0, and with -1 when none could be launched.
#include "brelline.hpp"

namespace brelline {
namespace {
using namespace nb::literals;

[[noreturn]] void exit_program(int code) {
    vk::attr_path<"sys.exit">()(code);
    throw std::logic_error("sys.exit returned");
}

// Ends the program with `code` while workers may still run. The log queue's write lock is shared
// with every worker, and a worker ended in the middle of a log call never gives it back: the
// supervisor's own logging, stopped at exit, would then wait on it for ever. So the log is
// drained and stopped first, while every worker still lives to release the lock, and only then
// are the workers ended.
[[noreturn]] void end_program(nb::handle launched, int code) {
    vk::log::logger().attr("remove")();
    for (nb::handle handle : launched) {
        if (vk::truthy(handle.attr("is_alive")())) handle.attr("terminate")();
    }
    for (nb::handle handle : launched) handle.attr("join")();
    exit_program(code);
}

}  // namespace

void start(nb::handle self) {
    vk::bound_setting("MAX_QUEUED_BYTES", {.none = true});  // refused here, before any worker starts
    nb::object process_map = self.attr("processMap");
    process_map.attr("reverse")();
    const bool linux = vk::truthy(name("isLinux"));
    nb::object context = linux ? vk::attr_path<"multiprocessing.get_context">()("fork")
                               : nb::borrow(vk::import("multiprocessing"));
    nb::list pipes;  // each once: a pipe is one worker's outbound and the next one's inbound
    for (nb::handle p : process_map) {
        for (const char* side : {"inbound", "outbound"}) {
            nb::object records = p.attr(side);
            if (records.is_none()) continue;
            for (nb::handle record : records) {
                bool seen = false;
                for (nb::handle known : pipes) seen = seen || known.is(record);
                if (!seen) pipes.append(record);
            }
        }
    }
    set_pipeline_pipes(pipes);
    nb::list launched;
    try {
        for (nb::handle p : process_map) {
            vk::log::info("Launching with: {}", p);
            nb::object handle = context.attr("Process")(
                "target"_a = name("brellineProcess"), "args"_a = nb::make_tuple(p), "daemon"_a = true,
                "name"_a = vk::format("{}:{}", p.attr("mode"), p.attr("id")));
            handle.attr("start")();
            vk::log::info("Launched {}", handle);
            launched.append(handle);
        }
    } catch (nb::python_error& e) {
        vk::log::exception(e, "Badness? {}", process_map);
    }
    const bool all_launched = nb::len(launched) == nb::len(process_map);
    // The supervisor uses no pipe: holding their ends would keep a gone stage's pipes open.
    for (nb::handle record : pipes) {
        nb::object pipe = record.attr("pipe");
        if (!vk::truthy(pipe.attr("readFromFd"))) pipe.attr("close")();
    }

    nb::object wait = vk::import("multiprocessing.connection").attr("wait");
    while (nb::len(launched) > 0) {
        int exit_code = 0;
        try {
            nb::list sentinels;
            for (nb::handle handle : launched) sentinels.append(handle.attr("sentinel"));
            nb::object ready = wait(sentinels);
            // Every worker found ended is said: a supervisor slow to wake (a busy machine) finds
            // the one that failed first beside those its end ended (a next stage whose inbound
            // pipe closed), and naming one of them alone could name a consequence, not the cause.
            const nb::list snapshot(nb::handle{launched});  // a copy: `launched` shrinks as we go
            for (nb::handle handle : snapshot) {
                if (!vk::contains(ready, handle.attr("sentinel"))) continue;
                handle.attr("join")();
                launched.attr("remove")(handle);
                if (nb::cast<long>(handle.attr("exitcode")) != 0) {
                    vk::log::info("Exited {}, shutting down program", handle);
                    exit_code = -1;
                }
            }
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                exit_code = -3;
            } else if (e.matches(PyExc_SystemExit)) {
                exit_code = -2;
            } else {
                vk::log::exception(e, "Process error?");
            }
        }
        if (exit_code != 0) end_program(launched, exit_code);
    }
    exit_program(all_launched ? 0 : -1);
}

}  // namespace brelline
