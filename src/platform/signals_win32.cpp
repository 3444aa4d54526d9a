/*
 * Turns console control events into the cancellation of a SignalWatch's context. Create publishes
 * the watch's source in g_source before it registers OnConsoleEvent, so that the first event
 * already finds it. The destructor unregisters first and clears the pointer afterwards.
 */
#include <windows.h>

#include <atomic>

#include "platform/signals.h"
#include "platform/syserror.h"

namespace lv::sys {
namespace {

std::atomic<CancelSource*> g_source{nullptr};

// Runs on a thread of its own that the system makes for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (CancelSource* source = g_source.load()) {
        source->Cancel();
        return TRUE;
      }
      // FALSE passes the event to the next handler, in the end the system's default, which ends
      // the process.
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Create() {
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  CancelSource* expected = nullptr;
  if (!g_source.compare_exchange_strong(expected, &watch->source_)) {
    return NewError("signal watch already active");
  }
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    g_source.store(nullptr);
    return LastError("SetConsoleCtrlHandler");
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_source.store(nullptr);
}

}  // namespace lv::sys
