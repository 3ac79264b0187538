// halvix.perpetra: Perpetra, the forever-running loop of a pipeline stage. It merges several
// readers (coroutine functions without arguments, each giving the next value of its source)
// into one stream: `runForever()` is an async iterator whose items are awaitables, each giving
// one value of one reader.
//
// Each reader is called again as soon as its previous call completed, so every value of every
// source is handed out once and each source's values keep their order. With one reader the
// items are its calls themselves, awaited by the consumer one after the other; with several,
// one pump task per reader hands finished calls to a queue of one slot per reader, so a quiet
// source never holds up a busy one and a consumer that stops taking items stops the reading.
// A reader that fails hands out its failure as an item and is not called again.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace vk::literals;

namespace {

// Calls `reader` for ever, queueing each outcome as a finished future.
vk::Coro pump(nb::object reader, nb::object queue) {
    nb::object loop = vk::attr_path("asyncio.get_running_loop")();
    for (;;) {
        nb::object outcome = loop.attr("create_future"_id)();
        std::optional<nb::python_error> failure;
        try {
            nb::object value = co_await reader();
            outcome.attr("set_result"_id)(value);
        } catch (nb::python_error& e) {
            if (e.matches(vk::type("asyncio", "CancelledError"))) throw;
            failure.emplace(std::move(e));
        }
        if (failure) outcome.attr("set_exception"_id)(failure->value());
        co_await queue.attr("put"_id)(outcome);
        if (failure) co_return nb::none();
    }
}

vk::AsyncGen run_one(nb::object reader) {
    for (;;) co_yield reader();
}

vk::AsyncGen run_merged(nb::object self, nb::list readers) {
    nb::object queue = vk::attr_path("asyncio.Queue")(nb::len(readers));
    nb::list pumps;
    for (nb::handle reader : readers)
        pumps.append(vk::attr_path("asyncio.ensure_future")(pump(nb::borrow(reader), queue)));
    self.attr("tasks") = pumps;
    // The pumps end with the iteration, however it ends.
    struct Stop {
        nb::list pumps;
        ~Stop() {
            if (vk::finalizing()) return;
            for (nb::handle task : pumps) {
                try {
                    task.attr("cancel")();
                } catch (nb::python_error&) {  // a pump that cannot be cancelled has ended anyway
                }
            }
        }
    } stop{pumps};
    std::size_t live = nb::len(readers);
    while (live > 0) {
        nb::object outcome = co_await queue.attr("get"_id)();
        if (!outcome.attr("exception"_id)().is_none()) --live;
        co_yield outcome;
    }
}

nb::object run_forever(nb::handle self) {
    nb::list readers = nb::borrow<nb::list>(self.attr("runners"));
    if (readers.size() == 1) return nb::cast(run_one(readers[0]));
    return nb::cast(run_merged(nb::borrow(self), nb::list(readers)));
}

}  // namespace

VK_MODULE(perpetra, m) {
    m.doc() = "Perpetra: merges the readers of a pipeline stage into one endless stream of values.";
    vk::Record(m, "Perpetra")
        .doc("Merges readers (coroutine functions without arguments) into one stream of awaitables.")
        .field_factory("runners", vk::builtin("list"), {.annotation = nb::str("list")})
        .method(
            "addRunner",
            [](nb::handle self, nb::handle reader) {
                if (!nb::isinstance<nb::callable>(reader))
                    vk::raise(PyExc_TypeError, "addRunner() argument 'runner' must be callable, not {}",
                              reader.type().attr("__name__"));
                self.attr("runners").attr("append")(reader);
            },
            nb::arg("runner").none(), "Add a reader: a coroutine function without arguments.")
        .method("runForever", &run_forever,
                "An async iterator of awaitables, each giving the next value of one reader; it ends "
                "when no reader is left.")
        .build();
}
