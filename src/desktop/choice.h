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

class desktopStartupGate;

inline constexpr std::chrono::seconds kHubDownLimit{3};
inline constexpr std::chrono::milliseconds kHubDownPoll{100};

// The hub to use, or errStartupCanceledByStop when a stop cancelled `ctx`.
// `o` is the options record completed by resolveHubSettings.
Result<hubChoice> chooseHubWithStartup(const Context& ctx, const desktopStartupGate* gate, const options& o,
                                       const LauncherEnvironment& env);

// Waits until the hub at `baseURL` stops answering, `ctx` is done or
// `limit` has passed, whichever comes first.
void waitHubDownWithContext(const Context& ctx, std::string_view baseURL, Clock::duration limit,
                            const LauncherEnvironment& env);

}  // namespace lv::desktop
