// Owners of Windows kernel handles and search handles (Windows builds
// only). Sockets have their own owner beside the socket code, which must
// include the sockets header before <windows.h>.
#pragma once

#include <windows.h>

#include "platform/unique_resource.h"

namespace lv::platform {

// A kernel handle: files, pipes, events, processes, tokens. Both of the
// API's "no handle" values (null and INVALID_HANDLE_VALUE) are empty.
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  static bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { ::CloseHandle(handle); }
};
using UniqueHandle = UniqueResource<HandleTraits>;

// A FindFirstFileW search, closed with FindClose.
struct FindHandleTraits {
  using Value = HANDLE;
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { ::FindClose(handle); }
};
using UniqueFindHandle = UniqueResource<FindHandleTraits>;

}  // namespace lv::platform
