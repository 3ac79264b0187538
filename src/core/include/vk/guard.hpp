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

#include <utility>

#include <nanobind/nanobind.h>

#include "vk/api.hpp"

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

// Releases `key` of `holder` (holder.unlock(key)) at scope exit.
class KeyLock : public AtExit {
  public:
    KeyLock(nb::handle holder, nb::handle key) : AtExit(holder.attr("unlock"), key) {}
};

}  // namespace vk
