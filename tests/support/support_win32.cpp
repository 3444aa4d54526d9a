// Wine's ntdll exports a function of its own that Windows' does not.
#include <windows.h>

#include "support/support.h"

namespace lv::testing {

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace lv::testing
