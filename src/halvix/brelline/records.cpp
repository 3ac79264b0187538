// The pipeline's plain records: connection descriptions, the Pipe with its send operations, and
// the Process record handed to each worker.
#include "brelline.hpp"

#include <optional>

namespace brelline {
namespace {
using namespace nb::literals;

nb::str text(const char* s) {
    return nb::str(s);
}

// ---- Pipe: sends towards the next layer -----------------------------------------------------

// Whether the filter lets `what` through: no filter, or a true answer.
bool passes(nb::handle self, nb::handle what) {
    nb::object filter = self.attr("filter");
    return !vk::truthy(filter) || vk::truthy(filter(what));
}

Py_ssize_t g_unstarted = 0;  // plain sends whose task has not run yet

// A plain send's write, run as a task: the frame is encoded when the task runs. A stage that has
// gone (nothing reads the pipe any more) ends the worker, so that its supervisor sees it.
vk::Coro plain_write(nb::object pipe, nb::object what) {
    --g_unstarted;
    std::optional<nb::python_error> failure;
    try {
        nb::object writing = pipe.attr("writePickle")(what);
        what = nb::object();  // the write lets go of the value once it is encoded
        co_await writing;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_BrokenPipeError)) throw;
        failure.emplace(std::move(e));
    }
    if (failure) next_stage_gone(*failure);
    co_return nb::none();
}

// Runs a write as a task of the running loop; without one the write is dropped unrun.
void schedule(nb::handle pipe, nb::handle what) {
    vk::attr_path<"asyncio.get_running_loop">()();  // no loop: RuntimeError, nothing made
    vk::attr_path<"asyncio.create_task">()(plain_write(nb::borrow(pipe), nb::borrow(what)));
    ++g_unstarted;
}

vk::Coro async_send_with_filter(nb::object self, nb::object what) {
    if (!passes(self, what)) co_return nb::none();
    co_await self.attr("pipe").attr("writePickle")(what);
    co_return nb::none();
}

vk::Coro async_send_json_string_always(nb::object self, nb::object what) {
    co_await self.attr("pipe").attr("writeJSONString")(what);
    co_return nb::none();
}

vk::Coro async_send_always(nb::object self, nb::object what) {
    co_await self.attr("pipe").attr("writePickle")(what);
    co_return nb::none();
}

void send_with_filter(nb::handle self, nb::handle what) {
    if (!passes(self, what)) return;
    schedule(self.attr("pipe"), what);
}

void send_always(nb::handle self, nb::handle what) {
    schedule(self.attr("pipe"), what);
}

nb::object new_state() {
    return vk::import("collections").attr("defaultdict")(vk::builtin("list"));
}

}  // namespace

Py_ssize_t plain_sends_unstarted() {
    return g_unstarted;
}

void define_connections(nb::module_& m) {
    nb::object cxn = [&] {
        vk::Record record(m, "NetworkCxn");
        record.doc(
            "One network endpoint of a network layer: where it listens or connects, and what its worker "
            "runs.");
        const std::pair<const char*, const char*> fields[] = {
            {"host", "str | None"},
            {"port", "int | None"},
            {"path", "str | None"},
            {"proto", "Server | None"},
            {"mode", "NetworkMode | None"},
            {"auth", "str | Callable | None"},
            {"pipes", "list[AsyncPIPE] | None"},
            {"filter", "Callable | None"},
            {"forwardFromClient", "Callable | None"},
            {"forwardFromInternal", "Callable | None"},
            {"startup", "Callable | None"},
            {"cxn", "Callable | None"},
        };
        for (const auto& [field, annotation] : fields) {
            // A key never reaches a log line or an error message.
            const bool shown = std::string_view(field) != "auth";
            record.field(field, nb::none(), {.repr = shown, .annotation = text(annotation)});
        }
        return record.build();
    }();
    nb::object server = m.attr("Server");
    vk::Record(m, "PythonCxn", {cxn})
        .field("proto", server.attr("Python"), {.annotation = text("Server")})
        .build();
    vk::Record(m, "WebSocketCxn", {cxn})
        .field("proto", server.attr("WebSocket"), {.annotation = text("Server")})
        .field("uri", nb::none(), {.annotation = text("str | None")})
        .build();
}

void define_pipe(nb::module_& m) {
    vk::Record(m, "Pipe")
        .doc("A framed OS pipe between two stages, with the filter of its reader.")
        .field("pipe", {.annotation = text("AsyncPIPE")})
        .field("filter", nb::none(), {.annotation = text("Callable | None")})
        .coroutine("asyncSendWithFilter", &async_send_with_filter, "what"_a.none(),
                   "Send `what` as JSON when the filter lets it through, and wait until it is written.")
        .method("sendWithFilter", &send_with_filter, "what"_a.none(),
                "Send `what` as JSON in a new task when the filter lets it through.")
        .coroutine("asyncSendJSONStringAlways", &async_send_json_string_always, "what"_a.none(),
                   "Send `what`, bytes already holding JSON, and wait until it is written.")
        .coroutine("asyncSendAlways", &async_send_always, "what"_a.none(),
                   "Send `what` as JSON, and wait until it is written.")
        .method("sendAlways", &send_always, "what"_a.none(), "Send `what` as JSON in a new task.")
        .build();
}

void define_process(nb::module_& m) {
    nb::object state = nb::cpp_function(&new_state, nb::name("<lambda>"));
    vk::Record record(m, "Process");
    record.doc("One worker process of a pipeline: its pipes, its endpoint and its functions.")
        .field("id", nb::int_(-1), {.annotation = text("int")});
    const std::pair<const char*, const char*> fields[] = {
        {"mode", "NetworkMode | None"},
        {"server", "Network | None"},
        {"forwardFromInternal", "Callable | None"},
        {"forwardFromClient", "Callable | None"},
        {"inbound", "Iterable[AsyncPIPE] | None"},
        {"outbound", "Iterable[AsyncPIPE] | None"},
        {"beforeConnect", "Callable | None"},
        {"afterConnect", "Callable | None"},
        {"startup", "Callable | None"},
    };
    for (const auto& [field, annotation] : fields)
        record.field(field, nb::none(), {.annotation = text(annotation)});
    record.field_factory("state", state, {.annotation = text("dict[Any, Any]")}).build();
}

}  // namespace brelline
