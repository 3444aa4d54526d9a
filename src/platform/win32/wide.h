// UTF-8 <-> UTF-16 at the Win32 API boundary (Windows builds only).
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace lv::win32 {

inline std::wstring Widen(std::string_view text) {
  const std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string Narrow(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace lv::win32
