#include "hub/entry.h"

#include <algorithm>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "hub/hub.h"
#include "hub/media.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/sys.h"

namespace lv::hub {

namespace {

// The control-plane token may come from the environment, so that it need
// not appear on a command line that every user of the machine can list.
constexpr std::string_view kTokenVariable = "LUMENVALE_HUB_TOKEN";
// Likewise the console password, which is never logged.
constexpr std::string_view kPasswordVariable = "LUMENVALE_CONSOLE_PASSWORD";

}  // namespace

int RunHubMain(const std::vector<std::string>& args) {
  Options options;
  bool version = false;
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
