#include "base/format.h"
#include "platform/sys.h"

namespace lv::desktop {

// The roaming application-data folder.
Result<std::string> UserConfigDir() {
  std::optional<std::string> dir = sys::GetEnv("AppData");
  if (!dir || dir->empty()) return Errorf("%%AppData%% is not defined");
  return *dir;
}

}  // namespace lv::desktop
