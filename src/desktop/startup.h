// Cancellation of the launcher's start-up by a stop request.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace lv::desktop {

// A stop request cancelled the start-up; compared by identity.
extern const Error kErrStartupCanceledByStop;  // "Lumenvale startup canceled by Stop"

// kErrStartupCanceledByStop once `ctx` is done, else success.
Error StartupCancellationError(const Context& ctx);

// Sleeps for `span` and answers true, or answers false as soon as `ctx` is
// done. Without a context (nullptr) it simply sleeps.
bool SleepStartup(const Context* ctx, Clock::duration span);

}  // namespace lv::desktop
