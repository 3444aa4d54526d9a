// What the launcher shows outside its tray icon: the hub's web console in a
// window of its own (an app-mode Microsoft Edge window, brought to the front
// when one is already open, else the default browser), short messages, and
// the prompt for a hub address.
//
// Opening and notifying never make the caller wait; the prompt and the
// blocking message do, so they are never called from the tray window's
// thread. Started browsers are not tracked: they are not managed programs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace lv::desktop {

// The window class of Chromium-based browser windows.
inline constexpr std::string_view kBrowserWindowClass = "Chrome_WidgetWin_1";
// The variable that carries the proposed text into the hub prompt.
inline constexpr std::string_view kHubPromptVariable = "LUMENVALE_CURRENT_HUB";
// No host name or address comes near this; a longer answer is refused.
inline constexpr size_t kHubAnswerLimit = 1024;

// "--app=<url>" "--window-size=1180,820" "--no-first-run": a window without
// browser chrome whose title is the page's title.
std::vector<std::string> ConsoleWindowArgs(std::string_view console_url);

// Whether a window title is an app-mode console window's: it begins with
// "Lumenvale" (case-sensitive) and carries no browser's title suffix.
bool IsConsoleWindowTitle(std::string_view title);

// A program run to its end: its exit code and its standard output, of
// which at most the limit given is kept (`truncated` tells).
struct ProgramOutput {
  int exit_code = 0;
  std::string output;
  bool truncated = false;
};

// How the console operations reach programs, windows and the environment;
// RealConsoleSystem() for the real ones, fakes in tests.
struct ConsoleSystem {
  // Starts a program and does not wait for it.
  std::function<Error(const proc::Command& command)> start;
  // Runs a program to its end, keeping at most `limit` bytes of its
  // standard output; kills it when `ctx` is done (then ctx's error).
  std::function<Result<ProgramOutput>(const Context& ctx, const proc::Command& command, size_t limit)> run;
  // FocusExistingConsole.
  std::function<bool()> focus_existing_console;
  // The Edge program (EdgePath), "" when not installed.
  std::function<std::string()> edge_path;
  // The launcher's own environment, "NAME=value" entries.
  std::function<std::vector<std::string>()> environment;
};
const ConsoleSystem& RealConsoleSystem();

// Brings an open console window to the front, else opens the console in a
// new app-mode Edge window, else in the default browser. Only the default
// browser's failure is answered.
Error OpenConsole(std::string_view console_url, const ConsoleSystem& system = RealConsoleSystem());

// Finds the first visible top-level Chromium window whose title is a
// console window's, restores it when minimised and brings it to the front.
// False when there is none (always, where there are no such windows).
bool FocusExistingConsole();

// Opens `url` with the system's handler for its scheme (BrowserCommand);
// does not wait.
Error OpenBrowser(std::string_view url, const ConsoleSystem& system = RealConsoleSystem());

// The program that hands `url` to the system's handler for its scheme:
// rundll32 url.dll,FileProtocolHandler from the system folder, hidden, on
// Windows; xdg-open elsewhere (console_<platform>.cpp).
proc::Command BrowserCommand(std::string_view url);

// The full path of a program that comes with Windows, in System32 below
// %SystemRoot% (never a copy from the current or the launcher's folder);
// the bare name when SystemRoot is not set.
std::string SystemProgram(std::string_view relative);

// The information box itself (no owner window); returns once dismissed.
// Without a desktop the text goes to standard error.
void ShowMessage(std::string_view title, std::string_view text);
// ShowMessage on a thread of its own (where there are message boxes):
// returns at once, never fails, and a process that ends does not wait for
// the box. The log keeps what the user was told.
void Notify(std::string_view title, std::string_view text);
// At most this many boxes are open at once: each waits for the user on a
// thread of its own, and a flood of notices must not become a flood of
// threads. A notice beyond them is only in the log.
inline constexpr int kMaxOpenNotices = 3;
// The same with the box `show`; whether a box opened (false beyond
// kMaxOpenNotices, or when the system refuses a thread).
bool NotifyWith(std::function<void(std::string_view title, std::string_view text)> show, std::string_view title,
                std::string_view text);
// The boxes of NotifyWith open now.
int OpenNotices();
// ShowMessage on the calling thread.
void NotifyBlocking(std::string_view title, std::string_view text);

// The input box for a hub address, pre-filled with `proposed`, which
// reaches the script only through LUMENVALE_CURRENT_HUB in the environment
// given (appended as its last entry), never as script text.
proc::Command HubPromptCommand(std::string_view proposed, std::vector<std::string> environment);
// Asks the user for a hub address. The answer, trimmed, or nullopt when the
// box was cancelled, left empty, could not be shown, or gave something that
// is no address (too long, or with control or hidden characters). The box
// closes when `ctx` is done: it must not outlive the launcher that asked.
std::optional<std::string> PromptHub(const Context& ctx, std::string_view proposed,
                                     const ConsoleSystem& system = RealConsoleSystem());

}  // namespace lv::desktop
