// Which hub this launcher belongs to.
//
// The controller edition always uses a hub on this computer (reused, or
// started); the client edition uses the configured hub, else a verified
// rejoin address, else what the remote search finds, and otherwise reports
// that it is still searching. A client never starts a hub of its own.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/environment.h"
#include "desktop/hubinfo.h"
#include "desktop/options.h"

namespace lv::desktop {

class DesktopStartupGate;

inline constexpr std::chrono::seconds kHubDownLimit{3};
inline constexpr std::chrono::milliseconds kHubDownPoll{100};

// The hub to use, or kErrStartupCanceledByStop when a stop cancelled `ctx`.
// `o` is the options record completed by ResolveHubSettings.
Result<HubChoice> ChooseHubWithStartup(const Context& ctx, const DesktopStartupGate* gate, const Options& o,
                                       const LauncherEnvironment& env);

// Waits until the hub at `base_url` stops answering, `ctx` is done or
// `limit` has passed, whichever comes first.
void WaitHubDownWithContext(const Context& ctx, std::string_view base_url, Clock::duration limit,
                            const LauncherEnvironment& env);

}  // namespace lv::desktop
