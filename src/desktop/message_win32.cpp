#include <windows.h>

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace lv::desktop {

// An information box without an owner window; returns when it is closed.
void ShowMessageBox(std::string_view title, std::string_view text) {
  const std::u16string wide_title = Utf8ToUtf16(title);
  const std::u16string wide_text = Utf8ToUtf16(text);
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(wide_text.c_str()),
              reinterpret_cast<const wchar_t*>(wide_title.c_str()), MB_OK | MB_ICONINFORMATION);
}

}  // namespace lv::desktop
