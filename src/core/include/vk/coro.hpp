// C++20 coroutines that Python sees as real coroutines, and async generators.
//
//   vk::Coro fetch(nb::object state) {
//       nb::object fut = state.attr("ib").attr("reqSomethingAsync")();
//       nb::object answer = co_await fut;          // any Python awaitable
//       co_return answer;
//   }
//   m.def("fetch", vk::coroutine_function(&fetch), ...);   // or vk::def_coroutine(...)
//
// `co_await` drives the awaitable's `__await__` iterator and hands every value it yields
// to the event loop, exactly as `await` in a Python coroutine does. A Python exception
// raised by the awaitable (CancelledError included) arrives at the `co_await` as
// `nb::python_error`, so RAII and `catch` see it. An exception that leaves the coroutine
// reaches Python with its type and text (`nb::python_error` keeps its traceback and cause).
//
// The frame is owned by the Python object it is handed to; destroying that object
// closes the coroutine (GeneratorExit at its suspension point), so clean-up always runs.
// Coroutine frames are invisible to the cycle collector: do not keep in a frame's locals
// an object that refers back to the coroutine itself (the running task, say).
//
// C++ forbids `co_await` inside a `catch` block: note the failure in the handler and await
// after it. Catching CancelledError swallows the cancellation, as in Python; a closed coroutine
// that awaits again is refused with RuntimeError.
//
// What the crossing costs: awaiting a Python coroutine from C++ runs each of its steps in a
// nested call of the interpreter (a Python `await` runs it in the same loop), the part C++
// cannot remove; `vk::sleep(0)`, the commonest such await, yields to the loop without making a
// coroutine at all. bench/runtime_coroutines.py prints each path against the same body in Python.
#pragma once

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"
#include "vk/error.hpp"

namespace vk {
namespace nb = nanobind;

namespace detail {

// Frames come from per-size pools of recently freed ones (sizes in steps of 64 bytes up to
// 4 KiB, a few of each kept): a coroutine function call allocates one and its end frees it.
// Used under the interpreter lock. Inline, so that a call and its end jump nowhere else.
struct FramePools {
    static constexpr std::size_t step = 64;
    static constexpr std::size_t classes = 64;
    static constexpr std::size_t kept = 16;
    // The count first, in the cache line of the frames most used.
    struct alignas(64) Pool {
        std::size_t count;
        void* frames[kept];
    };
    Pool pools[classes];
};
VK_API extern FramePools frame_pools;  // one for the process

inline void* allocate_frame(std::size_t size) {
    const std::size_t cls = (size + FramePools::step - 1) / FramePools::step;
    if (cls >= FramePools::classes) return ::operator new(size);
    FramePools::Pool& pool = frame_pools.pools[cls];
    if (pool.count > 0) return pool.frames[--pool.count];
    return ::operator new(cls * FramePools::step);
}

inline void free_frame(void* frame, std::size_t size) noexcept {
    const std::size_t cls = (size + FramePools::step - 1) / FramePools::step;
    if (cls >= FramePools::classes) return ::operator delete(frame, size);
    FramePools::Pool& pool = frame_pools.pools[cls];
    if (pool.count < FramePools::kept) {
        pool.frames[pool.count++] = frame;
        return;
    }
    ::operator delete(frame, cls * FramePools::step);
}

// State shared by every kind of frame the driver runs.
struct FrameBase {
    static void* operator new(std::size_t size) { return allocate_frame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

    PyObject* delegate = nullptr;            // the iterator being awaited (owned)
    nb::object sent;                         // what the last await produced
    std::optional<nb::python_error> failed;  // or the error it raised
    nb::object result;                       // co_return value
    nb::object yielded;                      // async generators: the last co_yield
    bool has_yielded = false;
    bool turning = false;      // suspended for one turn of the event loop (vk::sleep(0))
    std::exception_ptr error;  // exception that left the frame

    FrameBase() = default;
    FrameBase(const FrameBase&) = delete;
    FrameBase& operator=(const FrameBase&) = delete;
    ~FrameBase() { Py_XDECREF(delegate); }

    void unhandled_exception() noexcept { error = std::current_exception(); }
};

// iterator.send(value) as PyIter_Send does it, without leaving the caller for the common case:
// an iterator with an am_send slot (a coroutine, a generator, a future's iterator).
inline PySendResult send_into(PyObject* iterator, PyObject* value, PyObject** result) {
    const PyAsyncMethods* const async = Py_TYPE(iterator)->tp_as_async;
    if (async != nullptr && async->am_send != nullptr) [[likely]]
        return async->am_send(iterator, value, result);
    return PyIter_Send(iterator, value, result);
}

// Keeps the error the interpreter holds, for the frame to throw at its await.
[[gnu::cold]] VK_API void keep_failure(FrameBase* frame) noexcept;
// Throws the error an await or a co_yield was resumed with (kept by keep_failure).
[[noreturn]] VK_API void throw_failure(FrameBase* frame);

// The awaiter of `co_await <python awaitable>`. The awaitable is read once, by await_suspend,
// which runs as soon as the awaiter is made and holds it while any of its code runs: a named
// object outlives that moment and is only borrowed; anything else is owned here until then.
struct PyAwaiter {
    nb::handle awaitable;
    FrameBase* frame;
    nb::object owned{};

    static PyAwaiter owning(nb::object made, FrameBase* frame) {
        const nb::handle awaitable = made;
        return PyAwaiter{awaitable, frame, std::move(made)};
    }

    bool await_ready() const noexcept { return false; }

    // The awaited iterator's first step runs here, inline: an awaitable that is done at once (a
    // finished future, a coroutine that returns without waiting) resumes the frame without
    // suspending it. Only one that waits becomes the frame's delegate, its first yielded value
    // held in `sent` for the driver to hand to the loop. A Python coroutine is its own iterator
    // and is stepped straight away; any other awaitable gives its iterator first (await_any).
    bool await_suspend(std::coroutine_handle<>) noexcept {
        PyObject* const coroutine = awaitable.ptr();
        if (!PyCoro_CheckExact(coroutine)) return await_any();
        PyObject* result = nullptr;
        Py_INCREF(coroutine);  // held while it runs: its code may drop every other reference
        // Straight to the coroutine type's own send: the shortest way into its frame.
        const PySendResult sent = Py_TYPE(coroutine)->tp_as_async->am_send(coroutine, Py_None, &result);
        return after_first_step(coroutine, sent, result);
    }

    // Takes the reference to `iterator`: kept as the delegate when it waits, else dropped.
    bool after_first_step(PyObject* iterator, PySendResult sent, PyObject* result) noexcept {
        switch (sent) {
            case PYGEN_NEXT:
                frame->delegate = iterator;
                frame->sent = nb::steal(result);
                return true;
            case PYGEN_RETURN:
                frame->sent = nb::steal(result);
                break;
            case PYGEN_ERROR:
                keep_failure(frame);
                break;
        }
        Py_DECREF(iterator);
        return false;
    }

    VK_API bool await_any() noexcept;

    nb::object await_resume() {
        if (frame->failed) [[unlikely]]
            throw_failure(frame);
        return std::move(frame->sent);
    }
};

// co_await of an awaitable: borrowed when it is a named Python object, else owned.
template <typename T>
PyAwaiter await_of(T&& awaitable, FrameBase* frame) {
    if constexpr (std::is_lvalue_reference_v<T> && std::is_base_of_v<nb::handle, std::remove_cvref_t<T>>) {
        return PyAwaiter{awaitable, frame};
    } else {
        return PyAwaiter::owning(nb::cast(std::forward<T>(awaitable)), frame);
    }
}

// iterator.__anext__(), through a name made once: it runs once per item of an `async for`.
VK_API nb::object anext_call(nb::handle iterator);

// The awaiter of `co_await vk::anext(iterator)`: the next item, or none at the end.
struct AnextAwaiter {
    PyAwaiter step;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) noexcept { return step.await_suspend(handle); }
    std::optional<nb::object> await_resume() {
        try {
            return step.await_resume();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_StopAsyncIteration)) throw;
            return std::nullopt;
        }
    }
};

// The awaiter of `co_await vk::sleep(...)`: one turn of the event loop (the frame yields None
// to the loop once, as asyncio's sleep(0) does, and the await answers None), or the awaitable
// that asyncio.sleep made.
struct SleepAwaiter {
    PyAwaiter wait;  // nothing to await: a turn of the loop

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) noexcept {
        if (wait.awaitable.ptr() != nullptr) return wait.await_suspend(handle);
        wait.frame->turning = true;
        return true;
    }
    nb::object await_resume() {
        if (wait.awaitable.ptr() != nullptr) return wait.await_resume();
        if (wait.frame->failed) [[unlikely]]
            throw_failure(wait.frame);
        wait.frame->sent.reset();  // what the loop sent back is not the sleep's answer
        return nb::none();
    }
};

}  // namespace detail

// `co_await vk::sleep(seconds)` inside a C++ coroutine: `await asyncio.sleep(seconds)`, with
// asyncio.sleep read at each call, so that a substitute (a test's fast clock) is the one that
// runs. asyncio's own sleep of zero seconds or less is one turn of the event loop, a bare yield
// to it: that is taken here, without making the coroutine it would make.
struct Sleep {
    nb::object awaitable;  // none: one turn of the loop
};
VK_API Sleep sleep(double seconds);
VK_API Sleep sleep(nb::handle seconds);  // a number object, as asyncio.sleep takes it
template <std::integral T>
Sleep sleep(T seconds) {
    return sleep(static_cast<double>(seconds));
}

// `co_await vk::anext(iterator)` inside a C++ coroutine: the next item of an async iterator,
// or an empty optional once it is exhausted, so that `async for` reads as a plain loop.
struct Anext {
    nb::object iterator;
};
inline Anext anext(nb::handle iterator) {
    return Anext{nb::borrow(iterator)};
}

class Coro;
class AsyncGen;

namespace detail {

struct CoroPromise : FrameBase {
    Coro get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }

    // A Python object is returned as it is; anything else is converted first.
    void return_value(nb::object value) noexcept { result = std::move(value); }
    template <typename T>
    void return_value(T&& value) {
        result = nb::cast(std::forward<T>(value));
    }

    template <typename T>
    PyAwaiter await_transform(T&& awaitable) {
        return await_of(std::forward<T>(awaitable), this);
    }
    AnextAwaiter await_transform(Anext next) {
        return AnextAwaiter{PyAwaiter::owning(anext_call(next.iterator), this)};
    }
    SleepAwaiter await_transform(Sleep sleep) {
        return SleepAwaiter{PyAwaiter::owning(std::move(sleep.awaitable), this)};
    }
};

struct AsyncGenPromise : FrameBase {
    AsyncGen get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}

    struct YieldAwaiter {
        FrameBase* frame;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        VK_API void await_resume() const;  // throws what asend/athrow/aclose delivered
    };

    template <typename T>
    YieldAwaiter yield_value(T&& value) {
        yielded = nb::cast(std::forward<T>(value));
        has_yielded = true;
        return YieldAwaiter{this};
    }

    template <typename T>
    PyAwaiter await_transform(T&& awaitable) {
        return await_of(std::forward<T>(awaitable), this);
    }
    AnextAwaiter await_transform(Anext next) {
        return AnextAwaiter{PyAwaiter::owning(anext_call(next.iterator), this)};
    }
    SleepAwaiter await_transform(Sleep sleep) {
        return SleepAwaiter{PyAwaiter::owning(std::move(sleep.awaitable), this)};
    }
};

// Wraps a finished or suspended frame into the Python object that owns it.
VK_API nb::object wrap_coroutine(std::coroutine_handle<> handle, FrameBase* frame);
VK_API nb::object wrap_async_generator(std::coroutine_handle<> handle, FrameBase* frame);

}  // namespace detail

// The return type of a C++ coroutine that Python awaits. Move-only; converting it to
// Python (returning it from a bound function, or `vk::Coro::to_python`) hands the frame
// over to the Python coroutine object.
class [[nodiscard]] Coro {
  public:
    using promise_type = detail::CoroPromise;

    Coro() noexcept = default;
    explicit Coro(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coro& operator=(Coro&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() { reset(); }

    // The Python coroutine object; the frame now belongs to it.
    nb::object to_python() && {
        auto h = std::exchange(handle_, {});
        return detail::wrap_coroutine(h, &h.promise());
    }

    // The frame, handed over to a caller that owns it from now on (the runtime's fast call).
    std::coroutine_handle<promise_type> release() && noexcept { return std::exchange(handle_, {}); }

  private:
    void reset() noexcept {
        if (handle_) std::exchange(handle_, {}).destroy();
    }
    std::coroutine_handle<promise_type> handle_;
};

// The return type of a C++ async generator: `co_yield` values, `co_await` awaitables.
class [[nodiscard]] AsyncGen {
  public:
    using promise_type = detail::AsyncGenPromise;

    AsyncGen() noexcept = default;
    explicit AsyncGen(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    AsyncGen(AsyncGen&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    AsyncGen(const AsyncGen&) = delete;
    AsyncGen& operator=(const AsyncGen&) = delete;
    AsyncGen& operator=(AsyncGen&&) = delete;
    ~AsyncGen() {
        if (handle_) handle_.destroy();
    }

    nb::object to_python() && {
        auto h = std::exchange(handle_, {});
        return detail::wrap_async_generator(h, &h.promise());
    }

  private:
    std::coroutine_handle<promise_type> handle_;
};

inline Coro detail::CoroPromise::get_return_object() noexcept {
    return Coro{std::coroutine_handle<CoroPromise>::from_promise(*this)};
}
inline AsyncGen detail::AsyncGenPromise::get_return_object() noexcept {
    return AsyncGen{std::coroutine_handle<AsyncGenPromise>::from_promise(*this)};
}

// Marks a callable (a function object made by nanobind, or any Python callable) so that
// `inspect.iscoroutinefunction` answers true, and names the coroutines it returns after
// it. Bound as a method it binds like a Python function.
VK_API nb::object mark_coroutine_function(nb::object fn);

namespace detail {

// The positional fast path of a coroutine function: a C++ function whose parameters are all
// `nb::object`/`nb::handle`, called straight from a call with exactly that many positional
// arguments, none of them None. Every other call goes through nanobind's dispatch (which
// also words the errors).
// The entry answers the new coroutine's frame, or an empty handle with the error set.
using PositionalEntry = std::coroutine_handle<CoroPromise> (*)(void (*target)(), PyObject* const* args);

struct Positional {
    PositionalEntry entry = nullptr;
    void (*target)() = nullptr;
    std::size_t nargs = 0;
};

template <typename T>
inline constexpr bool is_plain_py_param =
    std::is_same_v<std::remove_cvref_t<T>, nb::object> || std::is_same_v<std::remove_cvref_t<T>, nb::handle>;

template <typename... Args>
std::coroutine_handle<CoroPromise> call_positional(void (*target)(), PyObject* const* args) noexcept {
    auto* fn = reinterpret_cast<Coro (*)(Args...)>(target);
    try {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return fn(nb::borrow<std::remove_cvref_t<Args>>(args[I])...).release();
        }(std::index_sequence_for<Args...>{});
    } catch (...) {
        set_error_from_exception(std::current_exception());
        return {};
    }
}

template <typename F>
struct PositionalOf {
    static Positional of(F) { return {}; }
};

template <typename... Args>
struct PositionalOf<Coro (*)(Args...)> {
    static Positional of(Coro (*fn)(Args...)) {
        if constexpr ((is_plain_py_param<Args> && ...)) {
            return {&call_positional<Args...>, reinterpret_cast<void (*)()>(fn), sizeof...(Args)};
        } else {
            return {};
        }
    }
};

// The fast path of `f` (a function, or a lambda without captures), or none.
template <typename Func>
Positional positional_of(const Func& f) {
    using D = std::decay_t<Func>;
    if constexpr (std::is_pointer_v<D> && std::is_function_v<std::remove_pointer_t<D>>) {
        return PositionalOf<D>::of(f);
    } else if constexpr (requires { +f; }) {
        using P = decltype(+f);
        if constexpr (std::is_pointer_v<P> && std::is_function_v<std::remove_pointer_t<P>>) {
            return PositionalOf<P>::of(+f);
        } else {
            return {};
        }
    } else {
        return {};
    }
}

// Gives a coroutine function made by mark_coroutine_function its fast path.
VK_API void set_positional(nb::handle coroutine_function, const Positional& fast) noexcept;

}  // namespace detail

// Defines `name` on a module or class as a coroutine function:
//   vk::def_coroutine(m, "fetch", &fetch, nb::arg("state"), "doc");
template <typename Scope, typename Func, typename... Extra>
nb::object def_coroutine(Scope& scope, const char* name, Func&& f, const Extra&... extra) {
    const detail::Positional fast = detail::positional_of(f);
    nb::object fn;
    if constexpr (std::is_same_v<Scope, nb::module_>) {
        fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(scope), extra...);
    } else {
        fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(scope), nb::is_method(),
                              extra...);
    }
    nb::object marked = mark_coroutine_function(fn);
    detail::set_positional(marked, fast);
    nb::setattr(scope, name, marked);
    return marked;
}

// Makes a Python coroutine function object from a C++ callable (for records' methods).
template <typename Func, typename... Extra>
nb::object coroutine_function(const char* name, Func&& f, const Extra&... extra) {
    const detail::Positional fast = detail::positional_of(f);
    nb::object marked =
        mark_coroutine_function(nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...));
    detail::set_positional(marked, fast);
    return marked;
}

// True when `obj` is a coroutine object made by this runtime.
VK_API bool is_cpp_coroutine(nb::handle obj) noexcept;

}  // namespace vk

namespace nanobind::detail {

template <>
struct type_caster<vk::Coro> {
    NB_TYPE_CASTER(vk::Coro, const_name("collections.abc.Coroutine"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(vk::Coro&& value, rv_policy, cleanup_list*) noexcept {
        try {
            return std::move(value).to_python().release();
        } catch (...) {
            return handle();
        }
    }
};

template <>
struct type_caster<vk::AsyncGen> {
    NB_TYPE_CASTER(vk::AsyncGen, const_name("collections.abc.AsyncGenerator"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(vk::AsyncGen&& value, rv_policy, cleanup_list*) noexcept {
        try {
            return std::move(value).to_python().release();
        } catch (...) {
            return handle();
        }
    }
};

}  // namespace nanobind::detail
