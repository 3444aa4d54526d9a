// The file facts of the launcher's instance files on Windows, where a file
// open in one process can refuse another process's rename, deletion or
// open: readers therefore share everything, and the callers retry the
// transient refusals.
#include <windows.h>

#include <algorithm>

#include "desktop/instance_files.h"
#include "platform/syserror.h"
#include "platform/win32/owner_only.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace lv::desktop {

using platform::UniqueHandle;

namespace instance_files_detail {

// A file longer than `limit` is not an error: the caller gets its first `limit` bytes and no sign
// that more followed. With a limit of 0 the file is still opened, so a missing one is still
// reported.
Result<std::string> ReadSharedFile(std::string_view path, size_t limit) {
  const UniqueHandle file(CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return sys::LastError("CreateFileW", std::string(path));
  std::string content;
  char buffer[512];
  while (content.size() < limit) {
    DWORD got = 0;
    // With a limit of 600 the first read asks for at most 512 bytes and, if that came back full,
    // the next for 88, so the content never exceeds the limit.
    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit - content.size()));
    if (!::ReadFile(file.get(), buffer, want, &got, nullptr)) return sys::LastError("ReadFile", std::string(path));
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

// `failed` is set before each step, so after an error it names the step that broke. On success it
// is left at kClose, so only the returned error tells whether the write succeeded.
Error WriteNewSyncedFile(std::string_view path, std::string_view data, WriteStep* failed) {
  const std::string name(path);
  *failed = WriteStep::kCreate;
  // CREATE_NEW refuses a name that already exists, and the share mode of 0 keeps other opens out
  // until the handle is closed, so no reader sees half the data. WRITE_DAC is the right needed to
  // change the file's access list.
  UniqueHandle file(CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return sys::LastError("CreateFileW", name);
  *failed = WriteStep::kMode;
  LV_TRY(fs::RestrictToOwner(file.get(), name));
  *failed = WriteStep::kWrite;
  while (!data.empty()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit length, so longer data goes in pieces of at most 1 MiB; the loop
    // advances by what was really written.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!::WriteFile(file.get(), data.data(), chunk, &wrote, nullptr)) return sys::LastError("WriteFile", name);
    data.remove_prefix(wrote);
  }
  *failed = WriteStep::kSync;
  if (!FlushFileBuffers(file.get())) return sys::LastError("FlushFileBuffers", name);
  *failed = WriteStep::kClose;
  // Release gives up ownership first, so the destructor does not close the handle a second time
  // and a failed close can be reported.
  if (!CloseHandle(file.Release())) return sys::LastError("CloseHandle", name);
  return Error();
}

bool TransientRegistrationError(const Error& err) {
  const auto* sys_error = As<sys::SysError>(err);
  return sys_error && (sys_error->code() == ERROR_ACCESS_DENIED || sys_error->code() == ERROR_SHARING_VIOLATION);
}

}  // namespace instance_files_detail
}  // namespace lv::desktop
