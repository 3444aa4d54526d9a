// What the user or another launcher process asks the running launcher to
// do. The values are part of the control port's and the tray menu's
// contract; a command that maps to no action is ignored.
#pragma once

namespace lv::desktop {

enum class Action {
  kNone = 0,
  kOpen = 1,          // tray click, menu, control command "open"
  kSwitchHub = 2,     // menu only
  kResumeSearch = 3,  // menu only
  kStop = 4,          // menu, control command "stop"
  kReload = 5,        // control command "reload"
};

}  // namespace lv::desktop
