/*
 * Lists what a Windows machine can capture and builds the FFmpeg arguments for it, by running
 * FFmpeg itself to learn which devices, screen grabber and encoder work. The results of these
 * probes are kept in the object: a working ddagrab and the chosen encoder for good, a device
 * listing or a failed ddagrab probe for a limited time. mu_ guards that state and is released
 * before FFmpeg runs, so a slow probe does not block Notes. List records the facts that Notes
 * later turns into text, and InputArgs comes before PrepareCommand or DiscardPrepared.
 */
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

const Error kErrNoInputs = NewError("node: 這台機器上一個可用的輸入都沒有");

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

// Without FFmpeg the other facts were never probed, so that single note replaces all the rest. The
// encoder may be empty when none has been picked yet, and then neither encoder note appears.
std::vector<std::string> WinNotes(const WinNotesInput& facts, std::string_view encoder) {
  if (!facts.ffmpeg_found) return {std::string(kNoteNoFFmpeg)};
  std::vector<std::string> notes;
  if (!facts.list_err.empty()) notes.push_back(std::string(kNoteListError) + facts.list_err);
  if (!facts.ddagrab) notes.emplace_back(kNoteNoDDAgrab);
  if (!facts.has_loopback) notes.emplace_back(kNoteNoLoopback);
  if (encoder == kFallbackEncoder) notes.emplace_back(kNoteMediaFoundation);
  if (encoder == kSoftwareEncoder) notes.emplace_back(kNoteSoftwareEncoder);
  if (facts.x64_on_arm64 && !facts.ddagrab) notes.emplace_back(kNoteEmulated);
  return notes;
}

bool EmulatedX64OnARM64(uint16_t process_machine, uint16_t native_machine) {
  // Windows reports an emulated x64 process as not running under WOW64, with process machine 0, so
  // 0 has to be accepted besides 0x8664. For example (0, 0xAA64) gives true, while (0, 0x8664)
  // already fails the native check.
  constexpr uint16_t kMachineUnknown = 0, kMachineAMD64 = 0x8664, kMachineARM64 = 0xAA64;
  if (native_machine != kMachineARM64) return false;
  return process_machine == kMachineUnknown || process_machine == kMachineAMD64;
}

// The search path wins over a copy beside the executable. Each failure ends in an empty string,
// which callers take as "no FFmpeg".
std::string LookFFmpegBesideNode() {
  if (Result<std::string> found = sys::LookPath("ffmpeg")) return *found;
  Result<std::string> self = sys::ExecutablePath();
  if (!self) return "";
  const std::string beside = path::Join({path::Dir(*self), "ffmpeg.exe"});
  Result<fs::FileInfo> info = fs::Stat(beside);
  return info.ok() && !info->is_directory ? beside : "";
}

WinCapture::WinCapture(WinPlatform platform) : platform_(std::move(platform)) {
  // Hooks left empty get working defaults here, so later code calls runner, look_ffmpeg and now
  // without checking them. The monitor and loopback hooks stay optional and are tested at each
  // use.
  if (!platform_.runner) platform_.runner = NewProcessProbeRunner();
  if (!platform_.look_ffmpeg) platform_.look_ffmpeg = LookFFmpegBesideNode;
  if (!platform_.now) platform_.now = [] { return Clock::now(); };
  ffmpeg_ = platform_.ffmpeg;
  ffmpeg_looked_ = platform_.ffmpeg_looked;
}

ProbeOutput WinCapture::Run(const Context& ctx, Clock::duration limit, const std::string& ffmpeg,
                            const std::vector<std::string>& args) {
  return platform_.runner->Run(ctx, limit, ffmpeg, args, platform_.x64_on_arm64);
}

std::string WinCapture::FfmpegPath() {
  std::lock_guard lock(mu_);
  if (!ffmpeg_looked_) {
    // The flag is set whatever the lookup finds, so a miss is remembered too and the search is not
    // repeated by this object. Holding the lock throughout makes concurrent callers wait for the
    // one lookup.
    ffmpeg_looked_ = true;
    ffmpeg_ = platform_.look_ffmpeg();
  }
  return ffmpeg_;
}

Result<std::vector<Input>> WinCapture::List(const Context& ctx) {
  const std::string ffmpeg = FfmpegPath();
  std::vector<WinMonitor> monitors;
  Error monitor_err;
  if (platform_.enum_monitors) {
    Result<std::vector<WinMonitor>> found = platform_.enum_monitors();
    if (found) monitors = std::move(*found);
    else monitor_err = found.error();
  }

  // This decides how screens are described: without FFmpeg or a passed ddagrab test, the screens
  // are built for the other grabber and carry notes about its limits.
  const bool gpu = !ffmpeg.empty() && DdagrabUsable(ctx, ffmpeg);
  std::vector<Input> list = WinScreenInputs(monitors, gpu);
  if (!gpu) AddScreenLimitNotes(list, platform_.x64_on_arm64);
  std::string list_err = monitor_err.message();

  if (!ffmpeg.empty()) {
    DeviceListing devices = ListDevices(ctx, ffmpeg);
    list.insert(list.end(), devices.inputs.begin(), devices.inputs.end());
    if (platform_.loopback_available && platform_.loopback_available()) list.push_back(SystemSoundInput());
    // A device error replaces a monitor error, since only one text is kept for the notes.
    if (!devices.err.empty()) list_err = devices.err;
  }
  Sort(list);

  const bool kHasLoopback = std::any_of(list.begin(), list.end(), [](const Input& in) { return in.loopback; });
  {
    std::lock_guard lock(mu_);
    // Stored even when List is about to return an error, so that Notes can still explain why
    // nothing was found.
    last_notes_ = {!ffmpeg.empty(), gpu, kHasLoopback, encoder_, list_err, platform_.x64_on_arm64};
  }
  // Partial success counts as success: if the monitors failed but one microphone was found, the
  // caller gets the microphone and the failure shows up only in Notes. The monitor error is
  // returned only when the list is empty.
  if (!list.empty()) return list;
  if (monitor_err) return monitor_err;
  return kErrNoInputs;
}

std::vector<std::string> WinCapture::Notes() {
  WinNotesInput facts;
  std::string encoder;
  {
    std::lock_guard lock(mu_);
    facts = last_notes_;
    // Read afresh instead of from the stored facts, because the encoder may have been picked after
    // the last List.
    encoder = encoder_;
  }
  return WinNotes(facts, encoder);
}

WinCapture::DeviceListing WinCapture::ListDevices(const Context& ctx, const std::string& ffmpeg) {
  // A caller that waited here finds the listing its predecessor made.
  std::lock_guard running(device_run_);
  // Taken after the wait for device_run_ but before FFmpeg starts, so the lifetime of a listing
  // counts from the start of its run.
  const Clock::time_point t = platform_.now();
  {
    std::lock_guard lock(mu_);
    // A cached failure is served as well, with its error text, so a failing FFmpeg is not started
    // again on every call within the lifetime.
    if (devices_.at && t - *devices_.at < kDeviceListLifetime) return {devices_.inputs, devices_.err};
  }

  // FFmpeg always fails on the dummy input, after listing the devices.
  const ProbeOutput out = Run(ctx, kCapabilityListingLimit, ffmpeg,
                              {"-hide_banner", "-f", "dshow", "-list_devices", "true", "-i", "dummy"});
  // The exit status cannot tell success here, so completeness is judged by whether the process ran
  // to its end and whether the output looks whole.
  const bool complete = out.RanToEnd() && WinDeviceListLooksComplete(out.output);
  std::string err;
  if (!complete) err = out.err ? out.err.message() : std::string(kIncompleteDeviceList);
  std::vector<Input> inputs = WinDeviceInputs(ParseDShowDevices(out.output));

  std::lock_guard lock(mu_);
  devices_.at = t;
  devices_.err = err;
  // An incomplete listing would drop devices that are still there.
  if (complete) devices_.inputs = std::move(inputs);
  // After an incomplete run this pairs the inputs of the last complete listing, or none if there
  // was none, with the new error.
  return {devices_.inputs, err};
}

bool WinCapture::DdagrabUsable(const Context& ctx, const std::string& ffmpeg) {
  {
    std::lock_guard lock(mu_);
    if (dda_ok_) return true;
    const Clock::duration interval = platform_.x64_on_arm64 ? kDDAgrabReprobeEmulated : kDDAgrabReprobe;
    // A failure only holds for the interval, since ddagrab can start working later, for instance
    // once a remote desktop session ends. Emulated machines have an interval of their own.
    if (dda_probed_ && platform_.now() - *dda_probed_ < interval) return false;
  }
  bool ok = false;
  const ProbeOutput filters = Run(ctx, kCapabilityListingLimit, ffmpeg, {"-hide_banner", "-filters"});
  if (filters.RanToEnd() && ParseListedNames(filters.output, {2, 3}).count("ddagrab")) {
    // Being listed does not prove that the filter works in this session, so one real frame is
    // grabbed, downloaded from the GPU and thrown away by the null output.
    const ProbeOutput test =
        Run(ctx, kDDAgrabTestLimit, ffmpeg,
            {"-hide_banner", "-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=1,hwdownload,format=bgra",
             "-frames:v", "1", "-f", "null", "-"});
    ok = !test.err;
  }
  std::lock_guard lock(mu_);
  dda_ok_ = dda_ok_ || ok;  // a success is never taken back by a slower failure
  // Stamped after the probe, so the interval counts from its end and a slow probe does not use up
  // its own waiting time.
  dda_probed_ = platform_.now();
  return ok;
}

bool WinCapture::EncodeOneFrame(const Context& ctx, const std::string& ffmpeg, std::string_view encoder,
                                const Options& options) {
  // A tenth of a second at 30 frames per second gives three black frames, enough for the single
  // frame encoded below.
  std::vector<std::string> args{"-hide_banner", "-f", "lavfi", "-i", "color=c=black:s=640x360:r=30:d=0.1"};
  // The test source has no sound, so the audio options are removed and only the video settings are
  // tried, with the same builder as the real stream.
  const std::vector<std::string> video = WithoutAudioOptions(BuildWinEncoderArgs(encoder, options));
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-frames:v", "1", "-f", "null", "-"});
  return !Run(ctx, kTestEncodeLimit, ffmpeg, args).err;
}

// Takes the first preferred encoder that is both listed and able to encode a frame with the given
// options. The lock is not held while probing, so two first callers may probe side by side; the
// one that stores first decides for both.
std::string WinCapture::PickEncoder(const Context& ctx, const Options& options) {
  {
    std::lock_guard lock(mu_);
    if (!encoder_.empty()) return encoder_;
  }
  std::string choice;
  const std::string ffmpeg = FfmpegPath();
  if (!ffmpeg.empty()) {
    const ProbeOutput listing = Run(ctx, kCapabilityListingLimit, ffmpeg, {"-hide_banner", "-encoders"});
    if (listing.RanToEnd()) {
      const std::set<std::string> listed = ParseListedNames(listing.output, {6});
      for (std::string_view encoder : kEncoderPreference) {
        if (listed.count(std::string(encoder)) && EncodeOneFrame(ctx, ffmpeg, encoder, options)) {
          choice = encoder;
          break;
        }
      }
      // Media Foundation is the fallback only where it can work: a build
      // without it, or a machine where it fails, streams nothing with it,
      // while the software encoder is slower but works.
      if (choice.empty() && listed.count(std::string(kSoftwareEncoder)) &&
          EncodeOneFrame(ctx, ffmpeg, kSoftwareEncoder, options)) {
        choice = kSoftwareEncoder;
      }
    }
  }
  if (choice.empty()) {
    // A cancelled probe says nothing about the machine: answer for this
    // call, and let the next one probe again.
    if (ctx.Done()) return std::string(kFallbackEncoder);
    // Also reached when FFmpeg is missing or its listing failed, and unlike the cancelled case
    // this answer is stored and kept.
    choice = kFallbackEncoder;
  }

  bool stored = false;
  {
    std::lock_guard lock(mu_);
    if (encoder_.empty()) {
      encoder_ = choice;
      stored = true;
    }
    // A caller that lost the race drops its own choice here, so all callers get the same encoder.
    choice = encoder_;
  }
  if (stored) log::Printf("視訊編碼器：%s", choice);
  return choice;
}

Result<std::vector<std::string>> WinCapture::EncoderArgs(const Context& ctx, const Options& options) {
  // Only the first successful pick tests its options; later calls reuse that encoder with their
  // own settings.
  return BuildWinEncoderArgs(PickEncoder(ctx, options), options);
}

Result<std::vector<std::string>> WinCapture::InputArgs(const Input& video, const Input* audio, const Options& options) {
  // Passing start_loopback lets the builder start the system sound capture, so each call must be
  // followed by PrepareCommand or DiscardPrepared.
  return BuildWinInputArgs(&video, audio, options, std::chrono::system_clock::now(), platform_.start_loopback);
}

Options WinCapture::EffectiveOptions(const Input& video, const Options& options) {
  return WinCompatibilityOptions(&video, options);
}

void WinCapture::PrepareCommand(proc::Command& command, const Input& video) {
  command.hide_window = true;
  // Flags are added with |= so that those the caller has already set survive.
  command.creation_flags |= proc::kCreateNoWindow;
  // Emulated x64 code grabbing the screen on the CPU can starve the whole
  // machine; below-normal priority keeps the desktop responsive.
  if (platform_.x64_on_arm64 && WinCompatibilityActive(&video)) command.creation_flags |= proc::kBelowNormalPriority;
  if (platform_.attach_pending_loopback) platform_.attach_pending_loopback(command);
}

void WinCapture::DiscardPrepared() {
  // The hook may be unset, and calling an empty std::function would throw.
  if (platform_.discard_pending_loopback) platform_.discard_pending_loopback();
}

}  // namespace lv::node
