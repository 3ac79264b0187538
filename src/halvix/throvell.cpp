// Throvell: a sliding-window rate limiter for coroutines on one event loop.
//
// At most `rate` callers of guard() pass within any `bucket_seconds`. The queue of
// admission times and the test against it are guarded by an event-loop lock that is never
// held across a sleep: a caller facing a full window releases it, sleeps exactly until the
// oldest admission leaves the window, then competes for the place again. Clock readings
// go through time.monotonic at each reading, so tests can drive the clock.
#include <Python.h>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace vk::literals;

namespace {

nb::object monotonic() {
    return vk::attr_path<"time.monotonic">()();
}

// Holds an asyncio.Lock acquired by the caller; releases it on every way out.
class HeldLock {
  public:
    explicit HeldLock(nb::object lock) : lock_(std::move(lock)) {}
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() {
        try {
            lock_.attr("release"_id)();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("releasing the lock of Throvell.guard");
        }
    }

  private:
    nb::object lock_;
};

// Purges the admissions that left the window, then admits the caller if there is room.
// Returns None when admitted, otherwise the time until the oldest admission leaves.
nb::object admit_or_wait_time(nb::handle self) {
    const nb::object now = monotonic();
    const nb::object queue = self.attr("_timestamps"_id);
    const nb::object bucket = self.attr("bucket_seconds"_id);
    while (nb::len(queue) > 0 && (now - queue[0]) >= bucket) queue.attr("popleft"_id)();

    if (nb::int_(nb::len(queue)) < self.attr("rate"_id)) {
        queue.attr("append"_id)(now);
        return nb::none();
    }
    const nb::object oldest = queue[0];  // IndexError when rate is 0: nothing can be admitted
    return vk::builtin("max")(nb::float_(0.0), bucket - (now - oldest));
}

// Whether nobody holds the lock or waits for it. The locked step never suspends, so taking
// a free lock and giving it back around it would change nothing any other coroutine can see:
// then the step runs without it (the lock is only awaited when someone else holds it).
// asyncio.Lock's own state is read (what `locked()` answers, and its queue of waiters) rather
// than calling into Python for it: this runs before every admission.
bool lock_is_free(nb::handle lock) {
    const nb::object locked = nb::getattr(lock, "_locked"_id, nb::none());
    if (!locked.is(vk::false_object())) return false;  // held, or not an asyncio.Lock: take it
    const nb::object waiters = nb::getattr(lock, "_waiters"_id, nb::none());
    return waiters.is_none() || nb::len(waiters) == 0;
}

vk::Coro guard(nb::object self) {
    bool waited = false;
    for (;;) {
        nb::object lock = self.attr("_lock"_id);
        nb::object sleep_for;
        if (lock_is_free(lock)) {
            sleep_for = admit_or_wait_time(self);
        } else {
            co_await lock.attr("acquire"_id)();
            const HeldLock held(lock);
            sleep_for = admit_or_wait_time(self);
        }
        if (sleep_for.is_none()) co_return nb::bool_(waited);
        if (sleep_for > nb::int_(0)) {
            waited = true;
            co_await vk::sleep(sleep_for);
        } else {
            co_await vk::sleep(0);
        }
    }
}

void post_init(nb::handle self) {
    // Bounded to the rate given at construction; a negative rate is refused here.
    self.attr("_timestamps"_id) =
        vk::import("collections").attr("deque")(nb::arg("maxlen") = self.attr("rate"_id));
    self.attr("_lock"_id) = vk::import("asyncio").attr("Lock")();
}

}  // namespace

VK_MODULE(throvell, m) {
    m.doc() = "Throvell: an asynchronous sliding-window rate limiter.";
    const nb::handle int_type = vk::builtin("int");
    vk::Record(m, "Throvell")
        .doc(
            "Sliding-window rate limiter: at most `rate` events within any `bucket_seconds`.\n"
            "Await `guard()` before each event; it answers whether the caller had to sleep.")
        .field("rate", nb::int_(120), vk::FieldOpts{.annotation = int_type})
        .field("bucket_seconds", nb::int_(60), vk::FieldOpts{.annotation = int_type})
        .field_factory("updated", nb::cpp_function([] { return monotonic(); }),
                       vk::FieldOpts{.annotation = vk::builtin("float")})
        .post_init(&post_init)
        .coroutine("guard", &guard, "Wait until the window has room, record the event; True if it slept.")
        .build();
}
