/*
 * Keeps the hub address and the advertised address between runs as a small JSON file in the data
 * folder. ResolveHubSettings drives the rest: it reads the saved pair, lets the options and then
 * the environment override either value, and writes the pair back when the outcome differs from
 * what was read. Reading passes through a size-limited read, a depth-limited parse and a clean-up
 * of the two strings, and a failure on that path ends in empty settings, while a failed write is
 * reported.
 */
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

std::string EncodeDesktopConfig(const DesktopConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!config.hub.empty()) doc["hub"] = config.hub;
  if (!config.advertise.empty()) doc["advertise"] = config.advertise;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // make dump throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DesktopConfig DecodeDesktopConfig(std::string_view text) {
  DesktopConfig config;
  Result<nlohmann::json> doc = ParseJson(text, {.max_depth = kMaxJsonDepth});
  if (!doc.ok() || !doc->is_object()) return config;
  // A member of the wrong type is skipped on its own: {"hub": 5, "advertise": "x"} still yields
  // the advertise value "x".
  if (auto it = doc->find("hub"); it != doc->end() && it->is_string()) config.hub = it->get<std::string>();
  if (auto it = doc->find("advertise"); it != doc->end() && it->is_string()) {
    config.advertise = it->get<std::string>();
  }
  return config;
}

DesktopConfig ReadDesktopConfig(std::string_view data_dir) {
  std::optional<std::string> text = ReadSmallFile(path::Join({data_dir, kDesktopConfigFile}), kDesktopConfigLimit);
  if (!text) return {};
  DesktopConfig config = DecodeDesktopConfig(*text);
  return {NormalizeHubAddr(config.hub), std::string(TrimSpace(config.advertise))};
}

Error WriteDesktopConfig(std::string_view data_dir, std::string_view hub, std::string_view advertise) {
  const std::string text = EncodeDesktopConfig({std::string(hub), std::string(advertise)});
  return fs::WriteFileAtomic(path::Join({data_dir, kDesktopConfigFile}), text, fs::Access::kOwnerOnly);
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

Error ResolveHubSettings(Options& o) {
  const DesktopConfig saved = ReadDesktopConfig(o.data_dir);
  const std::string env_hub = sys::GetEnv("LUMENVALE_HUB").value_or("");
  const std::string env_advertise = sys::GetEnv("LUMENVALE_ADVERTISE").value_or("");

  // The two values are resolved separately, so the hub may come from the command line and the
  // address from the file. Blank input falls through to the next source and so cannot clear a
  // saved value.
  o.hub = NormalizeHubAddr(FirstSet({o.hub, env_hub, saved.hub}));
  o.advertise = FirstSet({o.advertise, env_advertise, saved.advertise});

  Error saved_err;
  if (o.hub != saved.hub || o.advertise != saved.advertise) {
    saved_err = WriteDesktopConfig(o.data_dir, o.hub, o.advertise);
    if (saved_err) log::Printf("提醒：無法寫入 desktop.json 記住 Hub 設定：%v", saved_err);
  }
  if (!o.hub.empty()) log::Printf("使用指定的 Hub：%s", o.hub);
  if (!o.advertise.empty()) log::Printf("本機當 Hub 時將宣告位址：%s", o.advertise);
  return saved_err;
}

}  // namespace lv::desktop
