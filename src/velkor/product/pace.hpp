// Long work on the terminal's one event loop lets the loop run now and then, so live quotes,
// the gateway's clients, scheduled tasks and Ctrl-C are served while it goes on:
//
//   product::Pace pace;
//   for (nb::handle item : items) {
//       work(item);
//       if (pace.due()) co_await vk::sleep(0);
//   }
//
// `due()` answers true once the work has held the loop for a slice (product::Pace::kSlice) since
// the pace was made or last answered true; `vk::sleep(0)` is asyncio.sleep(0) (one turn of the
// loop), which a Ctrl-C cancellation reaches like any other await.
//
// Broker work over many orders or positions (a pattern's cancels, an eviction's closes) takes
// its slice from its module's BULK_TURN (cmd::bulk_turns, velkor/cmds/kit/turns.hpp, which also
// starts many lines in such turns) and starts each slice once the loop gives the turn back
// (`resume()`), so that what the turn ran (answers, quotes, other clients' work on a busy loop)
// is not counted against the work's next slice.
#pragma once

#include <chrono>

#include <vk/api.hpp>

namespace product {

class VK_API Pace {
  public:
    // The longest the loop is held between two turns: short enough that quotes and keys
    // keep flowing, long enough that a turn costs nothing next to the work.
    static constexpr std::chrono::milliseconds kSlice{10};

    Pace();
    explicit Pace(double sliceSeconds);
    bool due();
    void resume();  // the loop has had its turn: the next slice starts now

  private:
    std::chrono::steady_clock::duration slice_;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace product
