/*
 * Writes a start-up's findings to a JSON file and reads one string, the console address, back out
 * of it. WriteStatus stamps the current local time, has EncodeStatus build the text and replaces
 * the file in one step, so a second launch reading at that moment does not meet half a document.
 * StatusConsole trusts nothing about the file and checks size, syntax and type in turn.
 */
#include "desktop/status.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/edition.h"
#include "desktop/json_input.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace lv::desktop {

std::string EncodeStatus(std::string_view ffmpeg, std::string_view local_name, bool hub_online, bool node_online,
                         const StatusSnapshot& snapshot, const LocalTime& when) {
  // nlohmann::json keeps object keys in a std::map: ascending byte order.
  nlohmann::json doc = nlohmann::json::object();
  doc["console"] = snapshot.choice.console;
  doc["coordinator"] = snapshot.choice.local;
  doc["ffmpeg"] = std::string(ffmpeg);
  doc["hub"] = snapshot.choice.addr;
  doc["hubAdvertisedAddr"] = snapshot.info.hub_addr;
  doc["hubArch"] = snapshot.info.hub_arch;
  doc["hubName"] = snapshot.info.hub_name;
  doc["hubOS"] = snapshot.info.hub_os;
  doc["hubOnlineAtLaunch"] = hub_online;
  doc["localName"] = std::string(local_name);
  if (snapshot.node_error) doc["nodeError"] = snapshot.node_error.message();
  doc["nodeOnlineAtLaunch"] = node_online;
  doc["observedAt"] = FormatRfc3339(when);
  doc["snapshot"] = "startup";
  doc["version"] = std::string(kVersion);
  // Paths, names and error messages may hold bytes that are not UTF-8; replacing them keeps dump
  // from throwing.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error WriteStatus(std::string_view data_dir, std::string_view ffmpeg, std::string_view local_name, bool hub_online,
                  bool node_online, const StatusSnapshot& snapshot) {
  const std::string text = EncodeStatus(ffmpeg, local_name, hub_online, node_online, snapshot, LocalNow());
  return fs::WriteFileAtomic(path::Join({data_dir, kStatusFile}), text, fs::Access::kOwnerOnly);
}

std::string StatusConsole(std::string_view data_dir) {
  std::optional<std::string> text = ReadSmallFile(path::Join({data_dir, kStatusFile}), kStatusFileLimit);
  if (!text) return {};
  Result<nlohmann::json> doc = ParseJson(*text, {.max_depth = kMaxJsonDepth});
  if (!doc.ok() || !doc->is_object()) return {};
  auto it = doc->find("console");
  // The type test has to come before get, which throws when the member is, say, null or a number.
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace lv::desktop
