// The small HTTP requests with which the launcher asks a hub who it is and
// whether a node is on line. Every failure (network, time limit, status,
// body) simply answers "no".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/hubinfo.h"

namespace lv::desktop {

class DesktopStartupGate;  // the start-up coordination of the tray

inline constexpr std::chrono::milliseconds kProbeLimit{450};
inline constexpr std::chrono::milliseconds kHealthLimit{700};
inline constexpr std::chrono::seconds kNodeOnlineLimit{1};
inline constexpr size_t kInfoBodyLimit = 32768;

// GET http://<hostPort>/api/info within 450 ms: the hub's record when it
// answers 200 with a JSON object (within 32768 bytes) that has a version.
std::optional<HubInfo> ProbeHubWithContext(const Context& ctx, std::string_view host_port);
std::optional<HubInfo> ProbeHub(std::string_view host_port);

// Whether <base_url>/api/info answers 200 within 700 ms.
bool HubHealthyWithContext(const Context& ctx, std::string_view base_url);
bool HubHealthy(std::string_view base_url);
// Under the start-up context when there is a start-up gate, else without
// cancellation.
bool HubHealthyForStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view base_url);

// Whether the hub reports the node on line: /api/nodes/<id>/online, or
// its entry in /api/state when that request is not answered with 200; both
// within one second.
bool NodeIsOnlineWithContext(const Context& ctx, std::string_view base_url, std::string_view node_id);
bool NodeIsOnlineForStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view base_url,
                            std::string_view node_id);

// Equal versions, or versions with the same release key ("0.6" of
// "0.6.9"): both made of three parts, the first two decimal digits.
bool VersionCompatible(std::string_view a, std::string_view b);

}  // namespace lv::desktop
