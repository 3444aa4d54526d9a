#include "hub/entry.h"

#include <algorithm>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "hub/hub.h"
#include "hub/media.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/sys.h"
#include "trust/keys.h"

namespace lv::hub {

namespace {

// The control-plane token may come from the environment, so that it need
// not appear on a command line that every user of the machine can list.
constexpr std::string_view kTokenVariable = "LUMENVALE_HUB_TOKEN";
// Likewise the console password, which is never logged.
constexpr std::string_view kPasswordVariable = "LUMENVALE_CONSOLE_PASSWORD";

// The classroom key file: the one named, else the one beside the state
// file; "" when there is neither (a hub that keeps nothing has no key).
std::string ClassroomKeyPath(const std::string& flag, const std::string& state_path) {
  if (!flag.empty()) return flag;
  if (state_path.empty()) return "";
  return path::Join({path::Dir(state_path), std::string(trust::kHubKeyFileName)});
}

}  // namespace

int RunHubMain(const std::vector<std::string>& args) {
  Options options;
  bool version = false;
  bool print_key = false;
  std::string key_path;
  std::string media_ports = "39200-39399";
  std::string host_names;
  FlagSet set("lumenvale-hub");
  set.String(&options.http_address, "http", ":39100", "HTTP 與控制面的監聽位址");
  set.String(&options.state_path, "state", "", "狀態檔位置（節點名冊）；空白則不保存");
  set.String(&options.advertise, "addr", "", "對節點公告的位址（host:port）；空白則用本機的區網位址");
  set.String(&options.token, "token", "", Sprintf("控制面密鑰；空白則用環境變數 %s，都沒有則不檢查", kTokenVariable));
  set.String(&options.discovery_address, "discovery", ":39101",
             "區網探索的 UDP 監聽位址（只寫埠號也可以）；空白則不回應探索");
  set.String(&options.name, "name", "", "Hub 的名稱；空白則用主機名稱");
  set.String(&options.console_password, "console-password", "",
             Sprintf("主控台密碼：其他電腦要變更廣播時必須提供；空白則用環境變數 %s，都沒有則只有本機能變更",
                     kPasswordVariable));
  set.String(&host_names, "host-names", "",
             "瀏覽器連到 Hub 時還可以用的名稱，以逗號分隔（例如 DNS 名稱）；本機名稱、localhost 與本機位址一律可用");
  set.String(&media_ports, "media-ports", "39200-39399", "廣播用的 TCP 埠範圍（起-迄）");
  set.String(&key_path, "key", "", "教室金鑰檔（私鑰，只有擁有者能讀）；空白則放在狀態檔旁的 hub.key");
  set.Bool(&print_key, "classroom-key", false,
           "印出教室金鑰的公開部分（lvk1:…，貼到各台電腦）後結束；沒有金鑰檔則先建立");
  set.Bool(&version, "version", false, "印出版本後結束");
  if (Error err = set.Parse(args)) {
    if (Is(err, kErrHelp)) {
      sys::WriteStderr(set.Usage());
      return 0;
    }
    sys::WriteStderr(err.message() + "\n" + set.Usage());
    return 2;
  }
  if (version) {
    sys::WriteStdout(Sprintf("lumenvale-hub %s (%s/%s)\n", kVersion, sys::OsName(), sys::ArchName()));
    return 0;
  }
  key_path = ClassroomKeyPath(key_path, options.state_path);
  if (print_key) {
    if (key_path.empty()) {
      sys::WriteStderr("需要 -key 或 -state 才知道教室金鑰檔放在哪裡\n");
      return 2;
    }
    auto key = trust::LoadOrCreateKeyFile(key_path);
    if (!key.ok()) {
      sys::WriteStderr(Sprintf("教室金鑰檔 %s 無法使用：%v\n", key_path, key.error()));
      return 1;
    }
    sys::WriteStdout(trust::EncodePublicKey(key->public_key()) + "\n");
    return 0;
  }
  if (options.token.empty()) options.token = sys::GetEnv(kTokenVariable).value_or("");
  if (options.console_password.empty()) options.console_password = sys::GetEnv(kPasswordVariable).value_or("");
  auto range = ParsePortRange(media_ports);
  if (!range.ok()) {
    sys::WriteStderr(range.error().message() + "\n");
    return 2;
  }
  options.media_ports = *range;
  for (size_t start = 0; start <= host_names.size();) {
    const size_t comma = std::min(host_names.find(',', start), host_names.size());
    const std::string_view name = TrimSpace(std::string_view(host_names).substr(start, comma - start));
    if (!name.empty()) options.host_names.emplace_back(name);
    start = comma + 1;
  }
  // "-discovery 39101" means that port on every address.
  if (!options.discovery_address.empty() &&
      options.discovery_address.find_first_not_of("0123456789") == std::string::npos) {
    options.discovery_address = ":" + options.discovery_address;
  }

  log::Configure(log::Style{false, "[hub] "}, [](std::string_view line) { sys::WriteStderr(line); });
  auto signals = sys::SignalWatch::Create();
  if (!signals.ok()) {
    log::Printf("無法攔截結束訊號：%v", signals.error());
    return 1;
  }
  if (!key_path.empty()) {
    // A damaged key file stops the hub: a new key would lock out every
    // node that trusts the old one, and the old one is not to be lost.
    auto key = trust::LoadOrCreateKeyFile(key_path);
    if (!key.ok()) {
      log::Printf("Hub 無法啟動：教室金鑰檔 %s 無法使用：%v", key_path, key.error());
      return 1;
    }
    options.classroom_key = std::make_shared<const signing::PrivateKey>(std::move(key).value());
    log::Printf("教室金鑰 %s（公開部分：%s）", key_path, trust::EncodePublicKey(options.classroom_key->public_key()));
  } else {
    log::Print("沒有教室金鑰檔（未指定 -key 或 -state）：設定了信任金鑰的節點不會接受這台 Hub");
  }
  MediaOptions media_options;
  media_options.ports = options.media_ports;
  // The media ports listen where the HTTP port does: a hub kept to one
  // address keeps its broadcasts there too.
  if (auto split = net::SplitHostPort(options.http_address); split.ok()) media_options.bind_host = split->first;
  auto media = NewMediaPlane(media_options);
  if (!media.ok()) {
    log::Printf("Hub 無法啟動：%v", media.error());
    return 1;
  }
  auto hub = Hub::Create(options, std::move(media).value());
  if (!hub.ok()) {
    log::Printf("Hub 無法啟動：%v", hub.error());
    return 1;
  }
  if (options.token.empty()) log::Print("未設定控制面密鑰：任何節點都能註冊");
  log::Print(options.console_password.empty() ? "未設定主控台密碼：只有這台電腦能變更廣播"
                                              : "已設定主控台密碼：其他電腦登入中控台後也能變更廣播");
  if (Error err = (*hub)->Run((*signals)->context())) {
    log::Printf("Hub 停止：%v", err);
    return 1;
  }
  log::Print("已停止");
  return 0;
}

}  // namespace lv::hub
