/*
 * Resolves the folder from environment variables alone; it neither creates the folder nor checks
 * that it exists.
 */
#include "base/format.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::desktop {

// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> UserConfigDir() {
  std::optional<std::string> dir = sys::GetEnv("XDG_CONFIG_HOME");
  // A variable set to the empty string counts as unset, so HOME decides.
  if (dir && !dir->empty()) {
    if (!path::IsAbs(*dir)) return Errorf("path in $XDG_CONFIG_HOME is relative");
    return *dir;
  }
  std::optional<std::string> home = sys::GetEnv("HOME");
  if (!home || home->empty()) return Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return path::Join({*home, ".config"});
}

}  // namespace lv::desktop
