#include <windows.h>

namespace lv::desktop {

// A GUI program started from a console has no standard output; the
// version, the stop command's report and the firewall runs' log then go to
// the console it was started from. Redirected streams are left alone.
void AttachParentConsole() {
  const bool out_missing = GetStdHandle(STD_OUTPUT_HANDLE) == nullptr;
  const bool err_missing = GetStdHandle(STD_ERROR_HANDLE) == nullptr;
  if (!out_missing && !err_missing) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  if (out_missing) SetStdHandle(STD_OUTPUT_HANDLE, console);
  if (err_missing) SetStdHandle(STD_ERROR_HANDLE, console);
}

}  // namespace lv::desktop
