// Hub addresses typed by people or read from desktop.json, and the file
// itself: none of it may crash, read out of bounds or throw (numbers beyond
// a double, deep nesting and wrong types included).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/hubaddr.h"
#include "desktop/probe.h"
#include "desktop/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lv::desktop::NormalizeHubAddr(text);
  lv::desktop::DesktopConfig config = lv::desktop::DecodeDesktopConfig(text);
  (void)lv::desktop::EncodeDesktopConfig(config);
  (void)lv::desktop::VersionCompatible(text, "0.6.7");
  return 0;
}
