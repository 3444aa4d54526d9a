#include "desktop/settings.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/hubaddr.h"
#include "desktop/json_input.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::desktop {

std::string encodeDesktopConfig(const desktopConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!config.Hub.empty()) doc["hub"] = config.Hub;
  if (!config.Advertise.empty()) doc["advertise"] = config.Advertise;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

desktopConfig decodeDesktopConfig(std::string_view text) {
  desktopConfig config;
  Result<nlohmann::json> doc = ParseJson(text, {.max_depth = kMaxJsonDepth});
  if (!doc.ok() || !doc->is_object()) return config;
  if (auto it = doc->find("hub"); it != doc->end() && it->is_string()) config.Hub = it->get<std::string>();
  if (auto it = doc->find("advertise"); it != doc->end() && it->is_string()) {
    config.Advertise = it->get<std::string>();
  }
  return config;
}

desktopConfig readDesktopConfig(std::string_view dataDir) {
  std::optional<std::string> text = ReadSmallFile(path::Join({dataDir, kDesktopConfigFile}), kDesktopConfigLimit);
  if (!text) return {};
  desktopConfig config = decodeDesktopConfig(*text);
  return {normalizeHubAddr(config.Hub), std::string(TrimSpace(config.Advertise))};
}

Error writeDesktopConfig(std::string_view dataDir, std::string_view hub, std::string_view advertise) {
  const std::string text = encodeDesktopConfig({std::string(hub), std::string(advertise)});
  return fs::WriteFileAtomic(path::Join({dataDir, kDesktopConfigFile}), text, fs::Access::kOwnerOnly);
}

namespace {

// The first of the values that is not blank, trimmed.
std::string FirstSet(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    std::string_view trimmed = TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

}  // namespace

void resolveHubSettings(options& o) {
  const desktopConfig saved = readDesktopConfig(o.dataDir);
  const std::string env_hub = sys::GetEnv("LUMENVALE_HUB").value_or("");
  const std::string env_advertise = sys::GetEnv("LUMENVALE_ADVERTISE").value_or("");

  o.hub = normalizeHubAddr(FirstSet({o.hub, env_hub, saved.Hub}));
  o.advertise = FirstSet({o.advertise, env_advertise, saved.Advertise});

  if (o.hub != saved.Hub || o.advertise != saved.Advertise) {
    if (Error err = writeDesktopConfig(o.dataDir, o.hub, o.advertise)) {
      log::Printf("提醒：無法寫入 desktop.json 記住 Hub 設定：%v", err);
    }
  }
  if (!o.hub.empty()) log::Printf("使用指定的 Hub：%s", o.hub);
  if (!o.advertise.empty()) log::Printf("本機當 Hub 時將宣告位址：%s", o.advertise);
}

}  // namespace lv::desktop
