/*
 * Supplies the Windows half of SysError: sorts codes into the shared sentinels, fetches their text
 * and captures the last error. Several codes can share one sentinel, and others give an empty
 * Error.
 */
#include <windows.h>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/syserror.h"

namespace lv::sys {

namespace detail {
Error KindOfCode(int64_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return kErrNotExist;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY: return kErrExist;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return kErrPermission;
    default: return Error();
  }
}
}  // namespace detail

std::string SystemErrorText(int64_t code) {
  wchar_t* buffer = nullptr;
  // Windows allocates the buffer itself, hence the cast of the pointer's address and the LocalFree
  // calls. IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are passed.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    if (buffer != nullptr) LocalFree(buffer);
    return Sprintf("Windows error %d", code);
  }
  std::u16string_view text(reinterpret_cast<const char16_t*>(buffer), length);
  // Messages end in "\r\n" (sometimes with spaces before it); the rest is
  // kept as the system wrote it.
  while (!text.empty() &&
         (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ' || text.back() == u'\t')) {
    text.remove_suffix(1);
  }
  // `text` points into the buffer, so the conversion must come before LocalFree.
  std::string result = Utf16ToUtf8(text);
  LocalFree(buffer);
  if (result.empty()) return Sprintf("Windows error %d", code);
  return result;
}

Error LastError(std::string call, std::string subject) {
  // Read first, before any other call can overwrite it.
  const DWORD code = GetLastError();
  return CodeError(std::move(call), std::move(subject), code);
}

}  // namespace lv::sys
