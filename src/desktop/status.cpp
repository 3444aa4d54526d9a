#include "desktop/status.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/edition.h"
#include "desktop/json_input.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace lv::desktop {

std::string encodeStatus(std::string_view ffmpeg, std::string_view localName, bool hubOnline, bool nodeOnline,
                         const statusSnapshot& snapshot, const LocalTime& when) {
  // nlohmann::json keeps object keys in a std::map: ascending byte order.
  nlohmann::json doc = nlohmann::json::object();
  doc["console"] = snapshot.choice.Console;
  doc["coordinator"] = snapshot.choice.Local;
  doc["ffmpeg"] = std::string(ffmpeg);
  doc["hub"] = snapshot.choice.Addr;
  doc["hubAdvertisedAddr"] = snapshot.info.HubAddr;
  doc["hubArch"] = snapshot.info.HubArch;
  doc["hubName"] = snapshot.info.HubName;
  doc["hubOS"] = snapshot.info.HubOS;
  doc["hubOnlineAtLaunch"] = hubOnline;
  doc["localName"] = std::string(localName);
  if (snapshot.nodeError) doc["nodeError"] = snapshot.nodeError.message();
  doc["nodeOnlineAtLaunch"] = nodeOnline;
  doc["observedAt"] = FormatRfc3339(when);
  doc["snapshot"] = "startup";
  doc["version"] = std::string(kVersion);
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error writeStatus(std::string_view dataDir, std::string_view ffmpeg, std::string_view localName, bool hubOnline,
                  bool nodeOnline, const statusSnapshot& snapshot) {
  const std::string text = encodeStatus(ffmpeg, localName, hubOnline, nodeOnline, snapshot, LocalNow());
  return fs::WriteFileAtomic(path::Join({dataDir, kStatusFile}), text, fs::Access::kOwnerOnly);
}

std::string statusConsole(std::string_view dataDir) {
  std::optional<std::string> text = ReadSmallFile(path::Join({dataDir, kStatusFile}), kStatusFileLimit);
  if (!text) return {};
  Result<nlohmann::json> doc = ParseJson(*text, {.max_depth = kMaxJsonDepth});
  if (!doc.ok() || !doc->is_object()) return {};
  auto it = doc->find("console");
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace lv::desktop
