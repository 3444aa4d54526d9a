#include "desktop/options.h"

#include "base/flags.h"
#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace lv::desktop {

Result<std::string> UserConfigDir();  // datadir_<platform>.cpp

namespace {

// Whether the arguments ask for a stop, decided before the real parse so
// that a stop command with a typo still ends on the stop error path. A
// later "-stop=false" does not undo an earlier request.
bool StopRequested(std::span<const std::string> args) {
  bool requested = false;
  for (std::string_view arg : args) {
    if (arg == "-stop" || arg == "--stop") {
      requested = true;
      continue;
    }
    std::string_view body = arg;
    if (body.starts_with("--")) {
      body.remove_prefix(2);
    } else if (body.starts_with("-")) {
      body.remove_prefix(1);
    } else {
      continue;
    }
    if (!body.starts_with("stop=")) continue;
    Result<bool> value = ParseBoolWord(body.substr(5));
    if (!value.ok() || *value) requested = true;
  }
  return requested;
}

}  // namespace

Result<std::string> DefaultDataDir() {
  LV_ASSIGN_OR_RETURN(std::string base, UserConfigDir());
  return path::Join({base, "Lumenvale"});
}

ParsedOptions ParseOptionsFrom(std::span<const std::string> args) {
  ParsedOptions out;
  Options& o = out.opts;
  const bool stop_requested = StopRequested(args);

  FlagSet flags("lumenvale-desktop");
  flags.String(&o.data_dir, "data-dir", "", "Lumenvale 資料與紀錄位置");
  flags.Bool(&o.no_browser, "no-browser", false, "啟動後不要開啟瀏覽器（測試用）");
  flags.Bool(&o.stop, "stop", false, "停止由桌面程式啟動的 Hub 與 Node");
  flags.Bool(&o.show_ver, "version", false, "顯示版本");
  flags.Bool(&o.replace, "replace", false, "等待舊桌面圖示退出後接替（內部使用）");
  flags.String(&o.rejoin, "rejoin", "", "接上這個已驗證過的總機位址，只用這一次（內部使用）");
  flags.String(&o.hub, "hub", "", "指定要連的中控台（Hub）位址，例如 192.168.48.136；留空則自動尋找");
  flags.String(&o.advertise, "advertise", "", "本機自己當 Hub 時，要叫節點用哪個 IP 連進來（多網卡時避免報錯網段）");
  flags.String(&o.edition, "edition", "", "覆寫版本：controller（中控版）或 client（被控版）；測試用");
  flags.Bool(&o.firewall_add, "firewall-install", false, "安裝 Windows 私有網段防火牆規則（MSI 內部使用）");
  flags.Bool(&o.firewall_remove, "firewall-remove", false, "移除 Windows 防火牆規則（MSI 內部使用）");

  if (Error err = flags.Parse(args)) {
    if (stop_requested) o.stop = true;
    out.err = err;
    return out;
  }
  if (o.firewall_add && o.firewall_remove) {
    out.err = Errorf("firewall-install 與 firewall-remove 不可同時使用");
    return out;
  }
  // The firewall runs come from the installer and must not create a data
  // folder for whichever account runs it.
  if (o.firewall_add || o.firewall_remove) return out;

  if (o.data_dir.empty()) {
    Result<std::string> dir = DefaultDataDir();
    if (!dir.ok()) {
      out.err = dir.error();
      return out;
    }
    o.data_dir = *dir;
  }
  Result<std::string> absolute = fs::Absolute(o.data_dir);
  if (!absolute.ok()) {
    out.err = absolute.error();
    return out;
  }
  o.data_dir = *absolute;
  return out;
}

}  // namespace lv::desktop
