// Clean-up that runs however a scope ends: an answer, an error, a cancellation, or the frame
// of a closed coroutine being destroyed.
//
//   names.attr("add")(name);
//   vk::AtExit forget(names.attr("discard"), name);   // names.discard(name) at scope exit
//
//   co_await cache.attr("lock")(key);                 // a per-key lock (Tessilor's lock/unlock)
//   vk::KeyLock held(cache, key);                     // cache.unlock(key) at scope exit
//
// Construct the guard only once the thing it undoes is done (after the `co_await` of the
// lock returns), so a cancelled wait releases nothing it does not hold.
#pragma once

#include <exception>
#include <utility>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"
#include "vk/error.hpp"

namespace vk {
namespace nb = nanobind;

// Calls `fn(*args)` at scope exit. An exception on its way is kept; a failure of the call
// itself is reported as unraisable (sys.unraisablehook). Nothing runs at interpreter exit.
class VK_API AtExit {
  public:
    template <typename... Args>
    explicit AtExit(nb::handle fn, Args&&... args)
        : fn_(nb::borrow(fn)), args_(nb::make_tuple(std::forward<Args>(args)...)) {}
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;
    ~AtExit();

  private:
    nb::object fn_;
    nb::tuple args_;
};

// Runs `fn()` where no exception may leave, as a destructor's clean-up does: an exception on its
// way is kept for the caller, and a failure of `fn` is reported as unraisable for `context`
// (sys.unraisablehook), as AtExit reports its call's. Call under the interpreter lock.
//
//   ~LockHold() { vk::cleanup(lock_, [&] { lock_.attr("release")(); }); }
template <typename Fn>
void cleanup(nb::handle context, Fn&& fn) noexcept {
    const nb::error_scope kept;
    try {
        std::forward<Fn>(fn)();
    } catch (nb::python_error& failure) {
        failure.discard_as_unraisable(context);
    } catch (...) {
        set_error_from_exception(std::current_exception());
        nb::python_error().discard_as_unraisable(context);
    }
}

// Releases `key` of `holder` (holder.unlock(key)) at scope exit.
class KeyLock : public AtExit {
  public:
    KeyLock(nb::handle holder, nb::handle key) : AtExit(holder.attr("unlock"), key) {}
};

}  // namespace vk
