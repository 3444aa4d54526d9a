// Build constants of the launcher and its process-wide edition setting.
#pragma once

#include <string>
#include <string_view>

namespace lv::desktop {

inline constexpr std::string_view kVersion = "0.6.7";
inline constexpr std::string_view kDefaultHubPort = "39100";

inline constexpr std::string_view kEditionController = "controller";
inline constexpr std::string_view kEditionClient = "client";
inline constexpr std::string_view kDefaultEdition = kEditionClient;

// The edition in force: the build default until SetEdition replaces it.
// Read from the tray and control-port tasks as well, so it is guarded.
std::string Edition();
void SetEdition(std::string_view value);
bool IsControllerEdition();
// Only the two editions are accepted.
bool ValidEdition(std::string_view value);

}  // namespace lv::desktop
