// The launch: what lumenvale-desktop does when it is asked neither for its
// version, a firewall run nor a stop. It either hands its wish to the
// launcher that already runs on this computer (a second launch: "open", or
// "reload" after saving a new hub) or becomes that launcher: it claims the
// control port and its PID file, chooses a hub, makes sure the node runs,
// records and tells what it found, opens the console and hands over to the
// tray until the tray ends.
//
// From the moment it owns the control port a "stop" arriving there cancels
// the start-up; each start-up step that starts a program or claims a file
// runs inside the start-up gate, so the step in progress finishes first, the
// stop then stops what was started, and the launch ends without showing the
// tray.
//
// Every reach to processes, the network and the user goes through the
// LauncherEnvironment; the control port's address is a setting so that a
// test runs a whole launcher in process on a private port.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "desktop/control.h"
#include "desktop/environment.h"
#include "desktop/options.h"
#include "desktop/tray.h"

namespace lv::desktop {

struct LaunchSettings {
  // The control port (kDesktopControlAddr for the program).
  std::string control_addr = std::string(kDesktopControlAddr);
  // Answers the tray's menu where there is no notification area.
  HeadlessMenu menu;
  // How long the end waits for tray actions that still run on their own
  // threads before it frees what they use; later ones do nothing.
  Clock::duration action_drain = std::chrono::seconds(2);
};

// A start-up failure as the user learns of it: logs "錯誤：%v", then shows
// the message box "Lumenvale 無法啟動" with the error's text and waits until
// it is closed. The process goes on (and normally ends with status 0).
void FailStartup(const LauncherEnvironment& env, const Error& err);

// The launch with the parsed options `o` (the data folder exists, the log
// is open). Returns when this process has nothing more to do: after handing
// over, after the tray ended (and a replacement was started when the tray
// asked for a restart), after a stop, or after a failure it reported
// itself. On the way out, in this order: the background tasks end, the PID
// file is released if still owned, the control port is closed, and the tray
// actions still running get `settings.action_drain` to finish.
void RunDesktopLaunch(const LauncherEnvironment& env, Options o, const LaunchSettings& settings = {});

}  // namespace lv::desktop
