// Keeping the player's window above everything else.
//
// A classroom display that receives a broadcast shows it above whatever
// the person at that machine is doing, without taking their keyboard
// focus away for good. FFplay is asked to stay on top by itself; the
// watchdog here checks that it does and, when another program has pushed
// the window down, puts it back on top and hands the foreground back to
// the window that had it.
//
// Windows only: on other platforms KeepOnTop returns at once.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"

namespace lv::node {

struct PlacementTimings {
  // How often the window is looked for until it is first found.
  Clock::duration search_interval = std::chrono::milliseconds(200);
  // How often it is checked from then on.
  Clock::duration check_interval = std::chrono::seconds(2);
};

// Runs on the calling thread, which it keeps for its whole life (the
// foreground and input state that it changes belong to threads), until
// `stop` is done. Never gives up while the process runs: a window pushed
// down is put back on top at the next check.
void KeepOnTop(int pid, const Context& stop, PlacementTimings timings = {});

// Windows' window handle, as an integer so that callers need no
// <windows.h>.
using WindowHandle = uintptr_t;

// Makes `window` topmost and gives the foreground back to the window that
// had it.
void GiveFocus(WindowHandle window);

// Brings `window` to the foreground.
void ForceForeground(WindowHandle window);

}  // namespace lv::node
