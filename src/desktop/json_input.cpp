#include "desktop/json_input.h"

#include "platform/fs.h"

namespace lv::desktop {

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  Result<fs::FileInfo> info = fs::Stat(path);
  if (!info.ok() || !info->is_regular || info->size > limit) return std::nullopt;
  Result<std::string> text = fs::ReadFile(path);
  // It may have grown between the two looks.
  if (!text.ok() || text->size() > limit) return std::nullopt;
  return std::move(text).value();
}

}  // namespace lv::desktop
