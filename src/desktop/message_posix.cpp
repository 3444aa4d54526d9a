#include <string>
#include <string_view>

#include "platform/sys.h"

namespace lv::desktop {

// No message boxes here: the text goes to standard error.
void ShowMessageBox(std::string_view title, std::string_view text) {
  sys::WriteStderr(std::string(title) + "：" + std::string(text) + "\n");
}

}  // namespace lv::desktop
