/*
 * Lists the attached screens by running a PowerShell script and turning its text output into
 * control::Display records. ListDisplays finds PowerShell, and ListDisplaysWith runs it under a
 * time limit, collects the output and passes it through ParseWindowsDisplays and then
 * FinishDisplays. That order matters: parsing leaves the bare device name in the name field, and
 * finishing builds the final name from it.
 */
#include "node/displays.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace lv::node {
namespace {

constexpr std::string_view kScreensScript =
    "Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.Screen]::AllScreens | ForEach-Object { "
    "'{0}|{1}|{2}|{3}|{4}|{5}' -f $_.DeviceName,$_.Bounds.X,$_.Bounds.Y,$_.Bounds.Width,$_.Bounds.Height,$_.Primary }";

// More than any number of screens prints; the rest is read and dropped.
constexpr size_t kOutputLimit = 1 << 20;

// Reads the whole field as a signed decimal. std::from_chars accepts no leading "+", so one is
// removed first, and "+-5" is refused rather than read as -5. Empty fields, trailing characters
// and values beyond int64_t all fail.
bool ParseDecimal(std::string_view field, int64_t& out) {
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && field.front() == '-') return false;
  }
  if (field.empty()) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::vector<control::Display> ParseWindowsDisplays(std::string_view output) {
  std::vector<control::Display> displays;
  while (!output.empty()) {
    const size_t eol = output.find('\n');
    const std::string_view line = TrimSpace(output.substr(0, eol));
    // The last line may lack a newline; the rest is then consumed at once, which ends the loop.
    output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);

    std::vector<std::string_view> fields;
    for (std::string_view rest = line;;) {
      const size_t bar = rest.find('|');
      fields.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // Blank lines and stray messages have a different number of fields and are skipped without
    // failing the query. X and Y may be negative, as for a screen left of the primary one, but a
    // size must be positive.
    if (fields.size() != 6) continue;
    control::Display d;
    if (!ParseDecimal(fields[1], d.x) || !ParseDecimal(fields[2], d.y) || !ParseDecimal(fields[3], d.width) ||
        !ParseDecimal(fields[4], d.height) || d.width <= 0 || d.height <= 0) {
      continue;
    }
    std::string_view device = fields[0];
    // Removes the Windows device prefix, so "\\.\DISPLAY1" becomes "DISPLAY1".
    if (device.substr(0, 4) == "\\\\.\\") device.remove_prefix(4);
    d.name = std::string(device);  // the device name until FinishDisplays names it
    d.primary = EqualFoldAscii(fields[5], "True");
    displays.push_back(std::move(d));
  }
  return displays;
}

// Must run once per list, since a second run would take the finished name for a device name. A
// primary 1920×1080 screen DISPLAY1 gets the id "display:0" and the name "螢幕 1（主螢幕） DISPLAY1
// 1920×1080": ids count from 0, names from 1.
void FinishDisplays(std::vector<control::Display>& displays) {
  std::stable_sort(displays.begin(), displays.end(), [](const control::Display& a, const control::Display& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
  for (size_t i = 0; i < displays.size(); ++i) {
    control::Display& d = displays[i];
    std::string name = Sprintf("螢幕 %d", i + 1);
    if (d.primary) name += "（主螢幕）";
    if (!d.name.empty()) name += " " + d.name;
    name += Sprintf(" %d×%d", d.width, d.height);
    d.id = Sprintf("display:%d", i);
    d.name = std::move(name);
  }
}

Result<std::vector<control::Display>> ListDisplaysWith(const Context& ctx, const std::string& powershell) {
  CancelSource bounded(ctx, kDisplayQueryLimit);
  proc::Command command;
  command.program = powershell;
  command.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kScreensScript)};
  command.hide_window = true;
  command.creation_flags = proc::kCreateNoWindow;
  command.stdin_stream = proc::Stdio::Null();
  command.stdout_stream = proc::Stdio::Pipe();
  command.stderr_stream = proc::Stdio::Null();
  if (Error err = bounded.context().Err()) return Errorf("列舉螢幕：%w", err);
  Result<proc::Process> started = proc::Process::Start(command);
  if (!started) return Errorf("列舉螢幕：%w", started.error());
  proc::Process& child = *started;
  proc::Pipe& out = child.StdoutPipe();
  // The time limit or a cancellation ends both the child and the read,
  // even when something else still holds the output open.
  CancelRegistration stop = bounded.context().OnCancel([&child, &out] {
    (void)child.Kill();
    out.Close();
  });

  std::string text;
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    Result<size_t> n = out.Read(chunk);
    if (!n.ok() || *n == 0) break;
    // Past kOutputLimit nothing is appended but reading goes on, because a child facing a full
    // pipe would block and never exit. With 100 bytes of room left, a 4096-byte chunk adds only
    // 100.
    text.append(reinterpret_cast<const char*>(chunk.data()),
                std::min(*n, kOutputLimit - std::min(text.size(), kOutputLimit)));
  }
  Result<int> code = child.Wait();
  stop.Reset();
  // The context is asked before the exit code: a child killed by the callback should be reported
  // as timed out or cancelled, not by the status the kill left behind.
  if (Error err = bounded.context().Err()) return Errorf("列舉螢幕：%w", err);
  if (!code) return Errorf("列舉螢幕：%w", code.error());
  if (*code != 0) return Errorf("列舉螢幕：exit status %d", *code);

  std::vector<control::Display> displays = ParseWindowsDisplays(text);
  FinishDisplays(displays);
  return displays;
}

Result<std::vector<control::Display>> ListDisplays(const Context& ctx) {
  Result<std::string> powershell = sys::LookPath("powershell.exe");
  if (!powershell) return Errorf("列舉螢幕：%w", powershell.error());
  return ListDisplaysWith(ctx, *powershell);
}

}  // namespace lv::node
