/*
 * Runs the node program from its arguments to its exit status. One-shot requests are answered
 * first: help, version, autostart and the input listing each return before the configuration is
 * loaded. A normal start then loads the file, lays the flags over it, saves the result and hands
 * it to an Agent, which runs on the signal watch's context. The capture backend and the signal
 * watch are owned here and have to outlive that run.
 */
#include "node/entry.h"

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "node/agent.h"
#include "node/backend.h"
#include "node/config.h"
#include "node/displays.h"
#include "node/listing.h"
#include "node/player.h"
#include "node/receiver_open.h"
#include "node/service.h"
#include "node/source.h"
#include "platform/signals.h"
#include "platform/sys.h"
#include "trust/keys.h"

namespace lv::node {
namespace {

// An empty text means the flag was not given, so passing "" on the command line changes nothing.
struct Flags {
  std::string config, hub, name, token, ffmpeg, hub_key;
  bool list = false, version = false;
};

}  // namespace

int RunNodeMain(const std::vector<std::string>& args) {
  Flags flags;
  FlagSet set("lumenvale-node");
  set.String(&flags.config, "config", DefaultConfigPath(), "設定檔位置");
  set.String(&flags.hub, "hub", "", "Hub 的位址（host:port），會寫回設定檔");
  set.String(&flags.name, "name", "", "這台的顯示名稱，只在第一次啟動時用");
  set.String(&flags.token, "token", "", "控制面密鑰");
  set.String(&flags.ffmpeg, "ffmpeg", "", "ffmpeg 的位置（預設自動找）");
  set.String(&flags.hub_key, "hub-key", "",
             "信任的教室金鑰（Hub 印出的 lvk1:…），會寫回設定檔；設定後只接受能證明持有它的 Hub");
  set.Bool(&flags.list, "list", false, "列出這台機器有哪些可以擷取的輸入然後結束");
  set.Bool(&flags.version, "version", false, "印出版本後結束");
  // Asking for help is a success with status 0, while a wrong flag gives 2. Failures while
  // starting up, such as an unreadable configuration, give 1.
  if (Error err = set.Parse(args)) {
    if (Is(err, kErrHelp)) {
      sys::WriteStderr(set.Usage());
      return 0;
    }
    sys::WriteStderr(err.message() + "\n" + set.Usage());
    return 2;
  }

  version = std::string(kVersion);
  if (flags.version) {
    sys::WriteStdout(Sprintf("lumenvale-node %s (%s/%s)\n", version, sys::OsName(), sys::ArchName()));
    return 0;
  }

  // Describes the command line an autostart task would use. The configuration path is always
  // included, even when it is the default, so the task does not depend on the default worked out
  // in its own environment.
  AutostartRequest request;
  request.task_name = "lumenvale-node";
  request.display_name = "Lumenvale 教室節點";
  request.kind = "agent";
  request.args = {"-config", flags.config};
  if (!flags.hub.empty()) request.args.insert(request.args.end(), {"-hub", flags.hub});
  // A public key, no secret: the task may carry it like the hub's address.
  if (!flags.hub_key.empty()) request.args.insert(request.args.end(), {"-hub-key", flags.hub_key});
  // The secret is kept in the configuration file, never on the task's
  // command line, which every user can read back.
  request.token = flags.token;
  request.config_path = flags.config;
  if (!flags.ffmpeg.empty()) request.args.insert(request.args.end(), {"-ffmpeg", flags.ffmpeg});
  if (AutostartOutcome outcome = RunAutostart(set.Args(), request); outcome.handled) return outcome.exit_code;

  log::Configure(log::NodeStyle(), [](std::string_view line) { sys::WriteStderr(line); });

  const std::string ffmpeg = flags.ffmpeg.empty() ? FindFFmpeg() : flags.ffmpeg;
  std::unique_ptr<Capture> cap = NewPlatformCapture({ffmpeg, RunningX64OnARM64()});

  // Listing comes before LoadConfig, which may write the file, so looking at the inputs leaves no
  // configuration behind.
  if (flags.list) {
    ListInputs(*cap, ffmpeg);
    return 0;
  }
  if (ffmpeg.empty()) log::Print("找不到 ffmpeg：這台不能當來源（接收模式不受影響）");

  // A broken file ends the start here, before the SaveConfig below could replace it.
  Result<Config> loaded = LoadConfig(flags.config);
  if (!loaded) {
    log::Printf("讀不了設定檔：%v", loaded.error());
    return 1;
  }
  Config config = std::move(*loaded);
  if (!flags.hub.empty()) config.hub = flags.hub;
  if (!flags.name.empty()) config.name = flags.name;
  if (!flags.token.empty()) config.token = flags.token;
  if (!flags.hub_key.empty()) {
    // Checked before saving, because LoadConfig refuses a file with a bad hubKey and the next
    // start would fail.
    if (auto key = trust::ParsePublicKey(flags.hub_key); !key.ok()) {
      log::Printf("-hub-key 不是教室金鑰：%v", key.error());
      return 2;
    }
    config.hub_key = flags.hub_key;
  }
  // Saves on every normal start, even when no flag changed anything. This also covers LoadConfig's
  // own write, whose failure is ignored there.
  if (Error err = SaveConfig(flags.config, config)) {
    log::Printf("寫不了設定檔：%v", err);
    return 1;
  }

  log::Printf("lumenvale-node %s（%s/%s）", version, sys::OsName(), sys::ArchName());
  // Texts from the file are outside text: a line break in a name must not
  // start a log line of its own.
  log::Printf("識別 %s／名稱 %s／Hub %s", Printable(config.id), Printable(config.name), Printable(config.hub));
  log::Printf("設定檔 %s", flags.config);
  // This text needs no Printable: whether it came from the file or the flag, it has passed
  // ParsePublicKey.
  if (!config.hub_key.empty()) log::Printf("只接受持有教室金鑰 %s 的 Hub", config.hub_key);

  Result<std::unique_ptr<sys::SignalWatch>> signals = sys::SignalWatch::Create();
  if (!signals) {
    log::Printf("%v", signals.error());
    return 1;
  }
  AgentEnvironment env;
#ifdef _WIN32
  env.list_displays = ListDisplays;  // PowerShell's view of the screens, for playback
#endif
  env.new_source = NewSource;
  env.start_player = StartPlayer;
  env.open_browser = OpenReceiverUrl;
  env.ffplay = FindFFplay(ffmpeg);
  env.explain_error = ExplainCaptureError;
  env.key_file = NodeKeyPath(flags.config);
  if (env.ffplay.empty()) log::Print("找不到 ffplay：接收時改用瀏覽器開啟接收頁");
  // The agent gets a plain pointer to the capture backend. cap is declared earlier and so
  // destroyed later, which keeps the pointer valid for the agent's whole life.
  std::unique_ptr<Agent> agent = Agent::NewAgent(cap.get(), ffmpeg, config, std::move(env));
  agent->Run((*signals)->context());
  log::Print("已停止");
  // Released only after Run has returned, since the context the agent runs on comes from this
  // watch.
  signals->reset();
  return 0;
}

}  // namespace lv::node
