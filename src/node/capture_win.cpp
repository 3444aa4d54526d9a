#include "node/capture_win.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace lv::node {
namespace {

const Error ErrNoInputs = NewError("node: 這台機器上一個可用的輸入都沒有");

constexpr std::string_view kNoteNoFFmpeg =
    "找不到 ffmpeg：把 ffmpeg.exe 放到 lumenvale-node.exe 旁邊，或加進系統 PATH。沒有它就只列得出螢幕，什麼都擷取不了。";
constexpr std::string_view kNoteListError = "列舉裝置時 ffmpeg 回報：";
constexpr std::string_view kNoteNoDDAgrab =
    "這台機器不能用 ddagrab（需要 Windows 8 以上、ffmpeg 6.0 以上，而且遠端桌面連線中或鎖定畫面時也用不了），"
    "改用 gdigrab：CPU 明顯高很多，1080p 時講桌電腦可能會掉格，而且抓不到獨佔全螢幕的程式（部分播放器與遊戲）。";
constexpr std::string_view kNoteNoLoopback =
    "抓不到系統聲音（電腦正在播的聲音）：清單裡沒有「立體聲混音」之類的裝置，現在只有麥克風。"
    "開啟方法：在工作列音量圖示按右鍵 →「音效設定」→「更多音效設定」→「錄製」分頁 → "
    "在空白處按右鍵勾選「顯示已停用的裝置」→找到「立體聲混音」按右鍵「啟用」。"
    "整份清單裡都沒有那一項（很多筆電的音效驅動不提供）就要裝 VB-CABLE 之類的虛擬音效卡，再把系統輸出設成它。";
constexpr std::string_view kNoteMediaFoundation =
    "沒有偵測到 NVIDIA／Intel／AMD 專用編碼器，改用 Windows 內建的 Media Foundation H.264 編碼；"
    "舊機器若畫面不順，請把分享畫質降到 720p。";
constexpr std::string_view kNoteSoftwareEncoder = "沒有可用的硬體編碼器，改用軟體編碼（libx264），CPU 負擔較重";
constexpr std::string_view kNoteEmulated =
    "這是 Windows ARM64 上的 x64 相容模式，且目前只能使用 gdigrab；"
    "為避免擷取拖慢整台虛擬機，實際供流上限會自動設為 720p、15 fps、3 Mbps。";

constexpr std::string_view kIncompleteDeviceList = "DirectShow 裝置清單不完整";

}  // namespace

std::vector<std::string> winNotes(const WinNotesInput& facts, std::string_view encoder) {
  if (!facts.FFmpegFound) return {std::string(kNoteNoFFmpeg)};
  std::vector<std::string> notes;
  if (!facts.ListErr.empty()) notes.push_back(std::string(kNoteListError) + facts.ListErr);
  if (!facts.DDAgrab) notes.emplace_back(kNoteNoDDAgrab);
  if (!facts.HasLoopback) notes.emplace_back(kNoteNoLoopback);
  if (encoder == kFallbackEncoder) notes.emplace_back(kNoteMediaFoundation);
  if (encoder == kSoftwareEncoder) notes.emplace_back(kNoteSoftwareEncoder);
  if (facts.X64OnARM64 && !facts.DDAgrab) notes.emplace_back(kNoteEmulated);
  return notes;
}

bool emulatedX64OnARM64(uint16_t processMachine, uint16_t nativeMachine) {
  constexpr uint16_t kMachineUnknown = 0, kMachineAMD64 = 0x8664, kMachineARM64 = 0xAA64;
  if (nativeMachine != kMachineARM64) return false;
  return processMachine == kMachineUnknown || processMachine == kMachineAMD64;
}

std::string lookFFmpegBesideNode() {
  if (Result<std::string> found = sys::LookPath("ffmpeg")) return *found;
  Result<std::string> self = sys::ExecutablePath();
  if (!self) return "";
  const std::string beside = path::Join({path::Dir(*self), "ffmpeg.exe"});
  Result<fs::FileInfo> info = fs::Stat(beside);
  return info.ok() && !info->is_directory ? beside : "";
}

WinCapture::WinCapture(WinPlatform platform) : platform_(std::move(platform)) {
  if (!platform_.runner) platform_.runner = NewProcessProbeRunner();
  if (!platform_.lookFFmpeg) platform_.lookFFmpeg = lookFFmpegBesideNode;
  if (!platform_.now) platform_.now = [] { return Clock::now(); };
  ffmpeg_ = platform_.ffmpeg;
  ffmpegLooked_ = platform_.ffmpegLooked;
}

ProbeOutput WinCapture::run(const Context& ctx, Clock::duration limit, const std::string& ffmpeg,
                            const std::vector<std::string>& args) {
  return platform_.runner->Run(ctx, limit, ffmpeg, args, platform_.x64OnARM64);
}

std::string WinCapture::ffmpegPath() {
  std::lock_guard lock(mu_);
  if (!ffmpegLooked_) {
    ffmpegLooked_ = true;
    ffmpeg_ = platform_.lookFFmpeg();
  }
  return ffmpeg_;
}

Result<std::vector<Input>> WinCapture::List(const Context& ctx) {
  const std::string ffmpeg = ffmpegPath();
  std::vector<WinMonitor> monitors;
  Error monitorErr;
  if (platform_.enumMonitors) {
    Result<std::vector<WinMonitor>> found = platform_.enumMonitors();
    if (found) monitors = std::move(*found);
    else monitorErr = found.error();
  }

  const bool gpu = !ffmpeg.empty() && ddagrabUsable(ctx, ffmpeg);
  std::vector<Input> list = winScreenInputs(monitors, gpu);
  if (!gpu) addScreenLimitNotes(list, platform_.x64OnARM64);
  std::string listErr = monitorErr.message();

  if (!ffmpeg.empty()) {
    DeviceListing devices = listDevices(ctx, ffmpeg);
    list.insert(list.end(), devices.inputs.begin(), devices.inputs.end());
    if (platform_.loopbackAvailable && platform_.loopbackAvailable()) list.push_back(systemSoundInput());
    if (!devices.err.empty()) listErr = devices.err;
  }
  Sort(list);

  const bool hasLoopback = std::any_of(list.begin(), list.end(), [](const Input& in) { return in.Loopback; });
  {
    std::lock_guard lock(mu_);
    lastNotes_ = {!ffmpeg.empty(), gpu, hasLoopback, encoder_, listErr, platform_.x64OnARM64};
  }
  if (!list.empty()) return list;
  if (monitorErr) return monitorErr;
  return ErrNoInputs;
}

std::vector<std::string> WinCapture::Notes() {
  WinNotesInput facts;
  std::string encoder;
  {
    std::lock_guard lock(mu_);
    facts = lastNotes_;
    encoder = encoder_;
  }
  return winNotes(facts, encoder);
}

WinCapture::DeviceListing WinCapture::listDevices(const Context& ctx, const std::string& ffmpeg) {
  // A caller that waited here finds the listing its predecessor made.
  std::lock_guard running(deviceRun_);
  const Clock::time_point t = platform_.now();
  {
    std::lock_guard lock(mu_);
    if (devices_.at && t - *devices_.at < kDeviceListLifetime) return {devices_.inputs, devices_.err};
  }

  // FFmpeg always fails on the dummy input, after listing the devices.
  const ProbeOutput out = run(ctx, kCapabilityListingLimit, ffmpeg,
                              {"-hide_banner", "-f", "dshow", "-list_devices", "true", "-i", "dummy"});
  const bool complete = out.ranToEnd() && winDeviceListLooksComplete(out.output);
  std::string err;
  if (!complete) err = out.err ? out.err.message() : std::string(kIncompleteDeviceList);
  std::vector<Input> inputs = winDeviceInputs(parseDShowDevices(out.output));

  std::lock_guard lock(mu_);
  devices_.at = t;
  devices_.err = err;
  // An incomplete listing would drop devices that are still there.
  if (complete) devices_.inputs = std::move(inputs);
  return {devices_.inputs, err};
}

bool WinCapture::ddagrabUsable(const Context& ctx, const std::string& ffmpeg) {
  {
    std::lock_guard lock(mu_);
    if (ddaOK_) return true;
    const Clock::duration interval = platform_.x64OnARM64 ? kDDAgrabReprobeEmulated : kDDAgrabReprobe;
    if (ddaProbed_ && platform_.now() - *ddaProbed_ < interval) return false;
  }
  bool ok = false;
  const ProbeOutput filters = run(ctx, kCapabilityListingLimit, ffmpeg, {"-hide_banner", "-filters"});
  if (filters.ranToEnd() && parseListedNames(filters.output, {2, 3}).count("ddagrab")) {
    const ProbeOutput test =
        run(ctx, kDDAgrabTestLimit, ffmpeg,
            {"-hide_banner", "-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=1,hwdownload,format=bgra",
             "-frames:v", "1", "-f", "null", "-"});
    ok = !test.err;
  }
  std::lock_guard lock(mu_);
  ddaOK_ = ddaOK_ || ok;  // a success is never taken back by a slower failure
  ddaProbed_ = platform_.now();
  return ok;
}

bool WinCapture::encodeOneFrame(const Context& ctx, const std::string& ffmpeg, std::string_view encoder,
                                const Options& options) {
  std::vector<std::string> args{"-hide_banner", "-f", "lavfi", "-i", "color=c=black:s=640x360:r=30:d=0.1"};
  const std::vector<std::string> video = withoutAudioOptions(buildWinEncoderArgs(encoder, options));
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-frames:v", "1", "-f", "null", "-"});
  return !run(ctx, kTestEncodeLimit, ffmpeg, args).err;
}

std::string WinCapture::pickEncoder(const Context& ctx, const Options& options) {
  {
    std::lock_guard lock(mu_);
    if (!encoder_.empty()) return encoder_;
  }
  std::string choice;
  const std::string ffmpeg = ffmpegPath();
  if (!ffmpeg.empty()) {
    const ProbeOutput listing = run(ctx, kCapabilityListingLimit, ffmpeg, {"-hide_banner", "-encoders"});
    if (listing.ranToEnd()) {
      const std::set<std::string> listed = parseListedNames(listing.output, {6});
      for (std::string_view encoder : kEncoderPreference) {
        if (listed.count(std::string(encoder)) && encodeOneFrame(ctx, ffmpeg, encoder, options)) {
          choice = encoder;
          break;
        }
      }
      // Media Foundation is the fallback only where it can work: a build
      // without it, or a machine where it fails, streams nothing with it,
      // while the software encoder is slower but works.
      if (choice.empty() && listed.count(std::string(kSoftwareEncoder)) &&
          encodeOneFrame(ctx, ffmpeg, kSoftwareEncoder, options)) {
        choice = kSoftwareEncoder;
      }
    }
  }
  if (choice.empty()) {
    // A cancelled probe says nothing about the machine: answer for this
    // call, and let the next one probe again.
    if (ctx.Done()) return std::string(kFallbackEncoder);
    choice = kFallbackEncoder;
  }

  bool stored = false;
  {
    std::lock_guard lock(mu_);
    if (encoder_.empty()) {
      encoder_ = choice;
      stored = true;
    }
    choice = encoder_;
  }
  if (stored) log::Printf("視訊編碼器：%s", choice);
  return choice;
}

Result<std::vector<std::string>> WinCapture::EncoderArgs(const Context& ctx, const Options& options) {
  return buildWinEncoderArgs(pickEncoder(ctx, options), options);
}

Result<std::vector<std::string>> WinCapture::InputArgs(const Input& video, const Input* audio, const Options& options) {
  return buildWinInputArgs(&video, audio, options, std::chrono::system_clock::now(), platform_.startLoopback);
}

Options WinCapture::EffectiveOptions(const Input& video, const Options& options) {
  return winCompatibilityOptions(&video, options);
}

void WinCapture::PrepareCommand(proc::Command& command, const Input& video) {
  command.hide_window = true;
  command.creation_flags |= proc::kCreateNoWindow;
  // Emulated x64 code grabbing the screen on the CPU can starve the whole
  // machine; below-normal priority keeps the desktop responsive.
  if (platform_.x64OnARM64 && winCompatibilityActive(&video)) command.creation_flags |= proc::kBelowNormalPriority;
  if (platform_.attachPendingLoopback) platform_.attachPendingLoopback(command);
}

}  // namespace lv::node
