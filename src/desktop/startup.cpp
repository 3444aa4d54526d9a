#include "desktop/startup.h"

#include <thread>

namespace lv::desktop {

const Error errStartupCanceledByStop = NewError("Lumenvale startup canceled by Stop");

Error startupCancellationError(const Context& ctx) { return ctx.Done() ? errStartupCanceledByStop : Error(); }

bool sleepStartup(const Context* ctx, Clock::duration span) {
  if (ctx == nullptr) {
    std::this_thread::sleep_for(span);
    return true;
  }
  return !ctx->WaitFor(span);
}

}  // namespace lv::desktop
