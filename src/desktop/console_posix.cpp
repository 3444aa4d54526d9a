#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "desktop/console.h"
#include "platform/sys.h"

namespace lv::desktop {

// The desktop's opener finds the default browser. A bare name when it is
// not on the search path: the start then fails with the lookup's error.
proc::Command BrowserCommand(std::string_view url) {
  proc::Command command;
  command.program = sys::LookPath("xdg-open").value_or("xdg-open");
  command.args = {std::string(url)};
  return command;
}

// No browser windows to find here.
bool FocusExistingConsole() { return false; }

// No desktop to notify on: the log keeps what the user would have been
// told.
void Notify(std::string_view title, std::string_view text) {
  log::Printf("通知（%s）：%s", Printable(title), Printable(text));
}

// No message boxes here: the text goes to standard error.
void ShowMessage(std::string_view title, std::string_view text) {
  sys::WriteStderr(std::string(title) + "：" + std::string(text) + "\n");
}

}  // namespace lv::desktop
