/*
 * Opens the web console, shows notices and asks for a hub address, mostly by starting other
 * programs. OpenConsole falls back step by step from an open window to Edge to the default
 * browser, and PromptHub runs a script and judges what it printed. Both reach the system only
 * through ConsoleSystem, which tests can replace. Notices instead share one counter of open boxes,
 * and each place taken in it must be given back exactly once.
 */
#include "desktop/console.h"

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "base/text.h"
#include "desktop/companion.h"
#include "desktop/hubsearch.h"
#include "platform/sys.h"

namespace lv::desktop {
namespace {

// Ordinary browser windows end their titles so; an app-mode window does
// not.
constexpr std::string_view kBrowserTitleSuffixes[] = {" - Microsoft Edge", " - Google Chrome",
                                                      " \u2014 Mozilla Firefox", " - Brave"};

constexpr std::string_view kHubPromptScript =
    "Add-Type -AssemblyName Microsoft.VisualBasic; $value = "
    "[Microsoft.VisualBasic.Interaction]::InputBox('輸入要連線的總機 IP 或 DNS 名稱。跨網段時請填可路由到的位址。',"
    "'Lumenvale 切換總機',$env:LUMENVALE_CURRENT_HUB); [Console]::Write($value)";

Error StartProgram(const proc::Command& command) { return proc::Process::Start(command).error(); }

// The child's standard output up to `limit` bytes; the rest is read and
// dropped so that the child never blocks on a full pipe.
Result<ProgramOutput> RunProgram(const Context& ctx, const proc::Command& given, size_t limit) {
  // The caller's command is const and may send its output elsewhere; the copy makes sure there is
  // a pipe to read.
  proc::Command command = given;
  command.stdout_stream = proc::Stdio::Pipe();
  LV_ASSIGN_OR_RETURN(proc::Process child, proc::Process::Start(command));
  // A killed child closes its output: the reading below ends with it.
  const CancelRegistration kill = child.KillOn(ctx);
  ProgramOutput out;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    Result<size_t> n = child.StdoutPipe().Read(buffer);
    if (!n.ok() || *n == 0) break;
    // The kept output never exceeds `limit`, so this cannot wrap. With a limit of 1024 and a first
    // read of 1500 bytes, 1024 are kept and `truncated` is set; later reads find no room and add
    // nothing.
    const size_t room = limit - out.output.size();
    if (*n > room) out.truncated = true;
    out.output.append(reinterpret_cast<const char*>(buffer.data()), std::min(*n, room));
  }
  // The child is waited for even after a kill. The context is tested afterwards, so a cancelled
  // run is answered with its error and not with the killed child's exit code.
  LV_ASSIGN_OR_RETURN(out.exit_code, child.Wait());
  if (ctx.Done()) return ctx.Err();
  return out;
}

// A started browser writes nowhere of ours and holds none of our files.
proc::Command Detached(std::string program, std::vector<std::string> args) {
  proc::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.stdin_stream = proc::Stdio::Null();
  command.stdout_stream = proc::Stdio::Null();
  command.stderr_stream = proc::Stdio::Null();
  return command;
}

// The name of an environment entry, for comparing without regard to ASCII
// case (Windows does not distinguish).
std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> ConsoleWindowArgs(std::string_view console_url) {
  return {"--app=" + std::string(console_url), "--window-size=1180,820", "--no-first-run"};
}

bool IsConsoleWindowTitle(std::string_view title) {
  if (!title.starts_with("Lumenvale")) return false;
  for (std::string_view suffix : kBrowserTitleSuffixes) {
    // The suffix is looked for anywhere in the title, so text that follows it does not hide it.
    if (title.find(suffix) != std::string_view::npos) return false;
  }
  return true;
}

const ConsoleSystem& RealConsoleSystem() {
  // Built on the first call and never destroyed, so the reference stays valid even while the
  // process is shutting down.
  static const ConsoleSystem* system = new ConsoleSystem{
      .start = StartProgram,
      .run = RunProgram,
      .focus_existing_console = FocusExistingConsole,
      .edge_path = EdgePath,
      .environment = sys::Environment,
  };
  return *system;
}

Error OpenConsole(std::string_view console_url, const ConsoleSystem& system) {
  if (system.focus_existing_console()) return Error();
  if (const std::string edge = system.edge_path(); !edge.empty()) {
    // An Error is true when it holds a failure. A failed Edge start is dropped here, and the
    // default browser gets its turn.
    if (!system.start(Detached(edge, ConsoleWindowArgs(console_url)))) return Error();
  }
  return OpenBrowser(console_url, system);
}

Error OpenBrowser(std::string_view url, const ConsoleSystem& system) {
  proc::Command command = BrowserCommand(url);
  // Only the streams are replaced; what else BrowserCommand chose, such as a hidden window, stays.
  command.stdin_stream = proc::Stdio::Null();
  command.stdout_stream = proc::Stdio::Null();
  command.stderr_stream = proc::Stdio::Null();
  return system.start(command);
}

std::string SystemProgram(std::string_view relative) {
  const std::string root = sys::GetEnv("SystemRoot").value_or("");
  if (root.empty()) return std::string(relative);
  return root + "\\System32\\" + std::string(relative);
}

namespace {
// Atomic because callers raise it and the box threads lower it.
std::atomic<int> open_notices{0};
}  // namespace

bool NotifyWith(std::function<void(std::string_view title, std::string_view text)> show, std::string_view title,
                std::string_view text) {
  // The place is taken first and tested afterwards, so two callers cannot both get the last one.
  // fetch_add answers the earlier count: with three boxes open, the fourth caller sees 3, gives
  // its place back and opens nothing. For that moment OpenNotices can read 4.
  if (open_notices.fetch_add(1) >= kMaxOpenNotices) {
    open_notices.fetch_sub(1);
    return false;
  }
  // The thread owns copies of both texts, since the caller's views may end before the box is
  // shown. Its place is freed only once `show` returns, that is, when the box is closed.
  std::optional<std::thread> box =
      StartWorkerThread([show = std::move(show), title = std::string(title), text = std::string(text)] {
        show(title, text);
        open_notices.fetch_sub(1);
      });
  // Without a thread the lambda never runs, so its place is given back here.
  if (!box) {
    open_notices.fetch_sub(1);
    return false;
  }
  box->detach();  // a process that ends does not wait for the user
  return true;
}

int OpenNotices() { return open_notices.load(); }

void NotifyBlocking(std::string_view title, std::string_view text) { ShowMessage(title, text); }

proc::Command HubPromptCommand(std::string_view proposed, std::vector<std::string> environment) {
  // An environment entry ends at its first NUL: what follows would be read
  // as further variables.
  proposed = proposed.substr(0, proposed.find('\0'));
  // An inherited entry of this name, in any letter case, would leave the child with two values for
  // one variable.
  std::erase_if(environment,
                [](const std::string& entry) { return EqualFoldAscii(EntryName(entry), kHubPromptVariable); });
  environment.push_back(std::string(kHubPromptVariable) + "=" + std::string(proposed));
  proc::Command command;
  command.program = SystemProgram("WindowsPowerShell\\v1.0\\powershell.exe");
  // "-NoProfile" keeps the user's profile scripts from printing into the output that is read as
  // the answer.
  command.args = {"-NoProfile", "-STA", "-WindowStyle", "Hidden", "-Command", std::string(kHubPromptScript)};
  command.env = std::move(environment);
  command.hide_window = true;
  command.stdin_stream = proc::Stdio::Null();
  command.stdout_stream = proc::Stdio::Pipe();
  command.stderr_stream = proc::Stdio::Null();
  return command;
}

std::optional<std::string> PromptHub(const Context& ctx, std::string_view proposed, const ConsoleSystem& system) {
  Result<ProgramOutput> out = system.run(ctx, HubPromptCommand(proposed, system.environment()), kHubAnswerLimit);
  // An answer that was cut is refused whole, because its first part could pass for a different
  // address.
  if (!out.ok() || out->exit_code != 0 || out->truncated) return std::nullopt;
  const std::string_view answer = TrimSpace(out->output);
  // InputBox returns an empty string for Cancel as well as for an emptied field, so both end here
  // as no answer.
  if (answer.empty() || HasHiddenCharacter(answer)) return std::nullopt;
  return std::string(answer);
}

}  // namespace lv::desktop
