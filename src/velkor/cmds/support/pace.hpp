// Long work on the terminal's one event loop lets the loop run now and then, so live quotes,
// the gateway's clients, scheduled tasks and Ctrl-C are served while it goes on:
//
//   cmd::Pace pace;
//   for (nb::handle item : items) {
//       work(item);
//       if (pace.due()) co_await cmd::loop_turn();
//   }
//
// `due()` answers true once the work has held the loop for a slice (cmd::Pace::kSlice) since
// the pace was made or last answered true; `loop_turn()` is asyncio.sleep(0), looked up at
// each call, which a Ctrl-C cancellation reaches like any other await.
#pragma once

#include <chrono>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace cmd {
namespace nb = nanobind;

class VK_API Pace {
  public:
    // The longest the loop is held between two turns: short enough that quotes and keys
    // keep flowing, long enough that a turn costs nothing next to the work.
    static constexpr std::chrono::milliseconds kSlice{10};

    Pace();
    bool due();

  private:
    std::chrono::steady_clock::time_point since_;
};

// An awaitable that gives the loop one turn.
VK_API nb::object loop_turn();

}  // namespace cmd
