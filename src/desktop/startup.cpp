/*
 * Turns a stop request seen through a Context into one shared error value or a sleep cut short, so
 * that start-up can give way.
 */
#include "desktop/startup.h"

#include <thread>

namespace lv::desktop {

const Error kErrStartupCanceledByStop = NewError("Lumenvale startup canceled by Stop");

Error StartupCancellationError(const Context& ctx) { return ctx.Done() ? kErrStartupCanceledByStop : Error(); }

bool SleepStartup(const Context* ctx, Clock::duration span) {
  if (ctx == nullptr) {
    std::this_thread::sleep_for(span);
    return true;
  }
  return !ctx->WaitFor(span);
}

}  // namespace lv::desktop
