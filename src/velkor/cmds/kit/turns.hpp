// Work of a command over many orders or positions at once (a pattern's cancels, an eviction's
// looks and closes, a spending plan's orders) in turns of the event loop, so that quotes, answers
// and keys are served while it goes on. Every such command holds the one setting BULK_TURN
// (seconds of the loop one turn of its work may take, documented in docs/settings.md) and paces
// its work by it:
//
//   product::Pace turns = cmd::bulk_turns();              // the module's BULK_TURN, read now
//   for (nb::handle order : orders) {
//       if (turns.due()) { co_await vk::sleep(0); turns.resume(); }
//       send(order);
//   }
//
// Lines it starts (each a `buy`) are awaited together, as asyncio.gather awaits them, every
// step of each in such turns (velkor.helpers.InTurns over one Turns):
//
//   product::log_unsent(symbol, co_await cmd::gather_in_turns(runs, cmd::bulk_turn()));
//
// A thousand lines gathered at once ran every first step in one turn of the loop, and every
// step after one answer they all waited for (the gateway's list of working orders) in one turn
// again. The runs are taken from `runs` (the list is emptied); a cancellation of the gather
// reaches each at once, started or not.
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>
#include <vk/coro.hpp>
#include <vk/settings.hpp>

#include <velkor/product/pace.hpp>

namespace cmd {
namespace nb = nanobind;

// The calling module's BULK_TURN, read at use (at most a second: a longer turn is no turn).
inline double bulk_turn(const char* module = VK_MODULE_NAME) {
    return *vk::seconds_setting("BULK_TURN", {.most = 1.0}, module);
}

// A pace of the calling module's BULK_TURN, started now.
inline product::Pace bulk_turns(const char* module = VK_MODULE_NAME) {
    return product::Pace(bulk_turn(module));
}

VK_API vk::Coro gather_in_turns(nb::list runs, double slice);

}  // namespace cmd
