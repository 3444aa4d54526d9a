// The Windows capture backend against recorded FFmpeg outputs, a fake
// clock and fake monitors; and the probe runner on real child processes.
#include "node/capture_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;

// The two filter listings differ in the ddagrab line alone, so swapping them changes a single fact
// about the machine.
constexpr std::string_view kFiltersWithDDAgrab =
    "Filters:\n"
    "  T.. = Timeline support\n"
    " ... abench            A->A       Benchmark part of a filtergraph.\n"
    " ... ddagrab           |->V       Grab Windows Desktop images using Desktop Duplication API.\n";
constexpr std::string_view kFiltersWithoutDDAgrab =
    "Filters:\n"
    "  T.. = Timeline support\n"
    " ... abench            A->A       Benchmark part of a filtergraph.\n";
// A whole listing ends in an error line because the input name is a dummy; tests pair it with a
// nonzero exit status and still expect its devices to be used.
constexpr std::string_view kDevices =
    "[dshow @ 01] \"HD Webcam\" (video)\n"
    "[dshow @ 01] \"Microphone (USB)\" (audio)\n"
    "Error opening input file dummy.\n";
// The microphone is replaced by a stereo mix, which must come out as a loopback input and silence
// the note about missing system sound.
constexpr std::string_view kDevicesWithMix =
    "[dshow @ 01] \"HD Webcam\" (video)\n"
    "[dshow @ 01] \"Stereo Mix (Realtek Audio)\" (audio)\n"
    "Error opening input file dummy.\n";
// Stops after one camera, without the closing error line of the other two. Its camera has a
// different name, so a test can tell whether a partial listing was wrongly taken over.
constexpr std::string_view kDevicesCutOff =
    "[dshow @ 01] DirectShow video devices (some may be both video and audio devices)\n"
    "[dshow @ 01]  \"Other Camera\"\n";

// A note by what it must tell the teacher, not by its every word: the
// words each kind must carry (what failed, what it falls back to, what to
// do). A note of no known kind reads back as itself.
struct NoteKind {
  const char* kind;
  // All of these words must occur in the note for it to be of this kind.
  std::vector<std::string_view> says;
};
const NoteKind kNoteKinds[] = {
    {"no ffmpeg", {"ffmpeg.exe", "lumenvale-node.exe", "PATH"}},
    {"no ddagrab", {"ddagrab", "gdigrab", "CPU"}},
    {"no system sound", {"系統聲音", "立體聲混音", "啟用", "VB-CABLE"}},
    {"media foundation", {"Media Foundation", "720p"}},
    {"software encoder", {"libx264", "CPU"}},
    {"emulated", {"ARM64", "gdigrab", "720p、15 fps、3 Mbps"}},
};

// Gives one entry for each note in the same order, so comparisons also check the order and number
// of notes.
std::vector<std::string> Kinds(const std::vector<std::string>& notes) {
  std::vector<std::string> kinds;
  for (const std::string& note : notes) {
    // The raw text stays when no kind matches, so an unexpected note shows up in full in the
    // failure message.
    std::string kind = note;
    for (const NoteKind& known : kNoteKinds) {
      // The first matching entry wins, so the order of kNoteKinds matters if two entries could fit
      // the same note.
      if (std::all_of(known.says.begin(), known.says.end(),
                      [&](std::string_view word) { return note.find(word) != std::string::npos; })) {
        kind = known.kind;
        break;
      }
    }
    kinds.push_back(std::move(kind));
  }
  return kinds;
}

// The exit-status error marks a child that ran and ended with a nonzero code, unlike a timeout or
// a failed start. For listings the output still counts; for a test capture or test encode it means
// failure.
ProbeOutput Exited(std::string_view output, int status = 1) {
  return {std::string(output), WrapError(Sprintf("exit status %d", status), {kErrExitStatus})};
}
ProbeOutput Succeeded(std::string_view output) { return {std::string(output), Error()}; }

// Answers each kind of probe with what the test set up, records every
// run, and checks on every run that the backend holds none of its locks.
class FakeRunner final : public ProbeRunner {
 public:
  struct Call {
    std::vector<std::string> args;
    Clock::duration limit;
    bool below_normal;
  };

  // Unless a test changes these, the machine has no GPU capture, one webcam, one microphone and no
  // encoders.
  ProbeOutput filters = Exited("");
  ProbeOutput ddagrab_test = Exited("");
  ProbeOutput devices = Exited(kDevices);
  ProbeOutput encoders = Succeeded("");
  std::set<std::string> passing_encoders;
  // Set by Make once the backend exists; while it is null, Run skips the lock check.
  WinCapture* backend = nullptr;
  // A nonzero delay keeps each run open longer, giving overlapping calls a chance to show.
  Clock::duration delay{};

  ProbeOutput Run(const Context&, Clock::duration limit, const std::string& ffmpeg,
                  const std::vector<std::string>& args, bool below_normal) override {
    {
      // The lock covers just the recording. Held through the delay, it would make the runs take
      // turns and hide listings that the backend lets overlap.
      std::lock_guard lock(mu_);
      calls_.push_back({args, limit, below_normal});
    }
    // The count of running listings goes up before the delay and down after the answer, so it
    // spans the whole run; a peak above 1 means two DirectShow listings overlapped.
    if (std::find(args.begin(), args.end(), "dshow") != args.end()) {
      max_concurrent_listings_ = std::max(max_concurrent_listings_.load(), ++listings_);
    }
    // Would deadlock if the backend held its mutex around a child process.
    if (backend) {
      (void)backend->Notes();
      (void)backend->FfmpegPath();
    }
    if (delay > Clock::duration::zero()) std::this_thread::sleep_for(delay);
    ProbeOutput out = Answer(args);
    if (std::find(args.begin(), args.end(), "dshow") != args.end()) --listings_;
    return out;
  }

  std::vector<Call> calls() {
    // Returns a copy, so callers can go through it without the lock while other threads add runs.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Runs whose arguments contain `word`.
  int count(std::string_view word) {
    int n = 0;
    for (const Call& c : calls()) {
      for (const std::string& a : c.args) {
        if (a.find(word) != std::string::npos) {
          ++n;
          // One match is enough: a run counts once even if several of its arguments contain the
          // word.
          break;
        }
      }
    }
    return n;
  }
  // The encoders test-encoded, in order.
  std::vector<std::string> tested() {
    std::vector<std::string> names;
    for (const Call& c : calls()) {
      // A test encode has its color= source at index 4 and the encoder name at index 6, the second
      // of the encoder's own arguments. Answer relies on the same positions, so a change to the
      // backend's argument order must be followed in both.
      if (c.args.size() > 4 && c.args[4].starts_with("color=")) names.push_back(c.args[6]);
    }
    return names;
  }
  int MaxConcurrentListings() const { return max_concurrent_listings_; }

 private:
  ProbeOutput Answer(const std::vector<std::string>& args) {
    const std::string joined = [&] {
      std::string s;
      for (const std::string& a : args) s += a + " ";
      return s;
    }();
    if (joined.find("-filters") != std::string::npos) return filters;
    // The equals sign belongs to the filter graph of the test capture, so a plain mention of
    // ddagrab would not match here.
    if (joined.find("ddagrab=") != std::string::npos) return ddagrab_test;
    if (joined.find("-list_devices") != std::string::npos) return devices;
    if (joined.find("-encoders") != std::string::npos) return encoders;
    if (args.size() > 6 && args[4].starts_with("color=")) {
      // The set is read at the time of the run, so a test can change which encoders work between
      // two calls on the same backend.
      return passing_encoders.count(args[6]) ? Succeeded("") : Exited("Error while opening encoder");
    }
    // A probe of unknown shape fails rather than succeeds, so a new kind of probe needs its own
    // answer here.
    return Exited("unexpected probe");
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  // Atomic because Run changes them outside mu_.
  std::atomic<int> listings_{0}, max_concurrent_listings_{0};
};

// Holds the fake machine around one backend. A test sets the runner's answers and the loopback
// hooks, calls Make, and then moves the clock or alters the answers to see what the backend keeps
// and what it asks again.
class WinCaptureTest : public ::testing::Test {
 protected:
  // Some tests also call this in mid-run to get a fresh runner with no recorded calls.
  void SetUp() override { runner_ = std::make_shared<FakeRunner>(); }

  // Replaces the previous backend, so a reference from an earlier call is dead afterwards. The
  // loopback hooks are copied here and must be set beforehand, while the clock, monitors and
  // monitor error are read through the fixture and may change later.
  WinCapture& Make(std::string ffmpeg = "C:\\ffmpeg\\ffmpeg.exe", bool emulated = false) {
    WinPlatform p;
    p.ffmpeg = std::move(ffmpeg);
    // Takes the path as given, so an empty string means that FFmpeg is absent rather than still to
    // be looked up.
    p.ffmpeg_looked = true;
    p.x64_on_arm64 = emulated;
    p.runner = runner_;
    p.now = [this] { return now_.load(); };
    p.enum_monitors = [this]() -> Result<std::vector<WinMonitor>> {
      // The error takes precedence, so a test can leave monitors_ filled and still make the
      // enumeration fail.
      if (monitor_error_) return monitor_error_;
      return monitors_;
    };
    p.loopback_available = loopback_available_;
    p.start_loopback = start_loopback_;
    p.attach_pending_loopback = attach_pending_;
    backend_ = std::make_unique<WinCapture>(std::move(p));
    // Has to follow construction, since the runner calls back into this backend on every probe.
    runner_->backend = backend_.get();
    return *backend_;
  }

  std::vector<std::string> Ids(const std::vector<Input>& list) {
    std::vector<std::string> ids;
    for (const Input& in : list) ids.push_back(in.id);
    return ids;
  }

  void Advance(Clock::duration d) { now_ = now_.load() + d; }

  std::shared_ptr<FakeRunner> runner_;
  std::unique_ptr<WinCapture> backend_;
  // Starts far from the clock's epoch, so a default time_point lies a thousand hours in the past.
  std::atomic<Clock::time_point> now_{Clock::time_point() + 1000h};
  // Index, x, y, width, height and primary: the second screen sits directly to the right of the
  // first, at x 1920.
  std::vector<WinMonitor> monitors_{{0, 0, 0, 1920, 1080, true}, {1, 1920, 0, 1280, 1024, false}};
  Error monitor_error_;
  std::function<bool()> loopback_available_;
  StartLoopback start_loopback_;
  std::function<void(proc::Command&)> attach_pending_;
};

TEST_F(WinCaptureTest, ListWithGpuCapture) {
  // The listing is used although the run reports an error status.
  runner_->filters = Exited(kFiltersWithDDAgrab);
  runner_->ddagrab_test = Succeeded("");
  WinCapture& cap = Make();
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"screen:1", "screen:2", "camera:1", "audio:1"}));
  EXPECT_EQ(list[0].device, "ddagrab;0");
  EXPECT_EQ(list[0].note, "");
  EXPECT_EQ(list[1].device, "ddagrab;1");
  EXPECT_EQ(list[2].device, "dshow;video;0;HD Webcam");
  EXPECT_EQ(Kinds(cap.Notes()), std::vector<std::string>{"no system sound"});

  for (const FakeRunner::Call& call : runner_->calls()) {
    EXPECT_FALSE(call.below_normal);
    // Listings get 10s; what remains in this test is the trial GPU capture, which gets 15s.
    if (call.args[1] == "-filters" || call.args[3] == "-list_devices") EXPECT_EQ(call.limit, 10s);
    else EXPECT_EQ(call.limit, 15s);
  }
  // The second run, after the filter listing, grabs one frame from output 0, brings it back from
  // the GPU and discards it. Being listed is not enough: the filter also has to work on this
  // machine.
  EXPECT_EQ(runner_->calls()[1].args,
            (std::vector<std::string>{"-hide_banner", "-f", "lavfi", "-i",
                                      "ddagrab=output_idx=0:framerate=1,hwdownload,format=bgra", "-frames:v", "1", "-f",
                                      "null", "-"}));
}

TEST_F(WinCaptureTest, ListWithoutGpuCapture) {
  runner_->filters = Exited(kFiltersWithoutDDAgrab);
  WinCapture& cap = Make();
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  EXPECT_EQ(list[0].device, "gdigrab;0;0;1920;1080");
  EXPECT_EQ(list[1].device, "gdigrab;1920;0;1280;1024");
  // Two reasons joined by a full-width semicolon: what gdigrab costs and cannot capture, then the
  // practical limits of capturing on the CPU.
  EXPECT_EQ(list[0].note,
            "沒有 ddagrab，改用 gdigrab：CPU 高很多，而且抓不到獨佔全螢幕的程式；"
            "沒有 ddagrab，改用 CPU 的 gdigrab：實際上限 720p、15 fps、3 Mbps（1080p／30 fps 實測會掉到約 1 張／秒）");
  EXPECT_EQ(runner_->count("ddagrab="), 0) << "no test capture when the filter is not listed";
  EXPECT_EQ(Kinds(cap.Notes()), (std::vector<std::string>{"no ddagrab", "no system sound"}));
}

TEST_F(WinCaptureTest, FailedGpuProbeIsRepeatedOnlyAfterItsInterval) {
  runner_->filters = Exited(kFiltersWithDDAgrab);
  runner_->ddagrab_test = Exited("Failed to create D3D11 device");
  WinCapture& cap = Make();
  const Context bg = Context::Background();
  ASSERT_OK(cap.List(bg));
  EXPECT_EQ(runner_->count("ddagrab="), 1);
  // A failure holds for 60s: at 59s neither the filters nor the capture is tried again, and one
  // more second makes both due.
  Advance(59s);
  ASSERT_OK(cap.List(bg));
  EXPECT_EQ(runner_->count("-filters"), 1);
  Advance(1s);
  runner_->ddagrab_test = Succeeded("");
  Result<std::vector<Input>> list = cap.List(bg);
  EXPECT_EQ(runner_->count("ddagrab="), 2);
  EXPECT_EQ((*list)[0].device, "ddagrab;0");
  Advance(1h);
  // The probe would now fail, so any repeat would show up in the count and could switch the
  // screens back to gdigrab.
  runner_->ddagrab_test = Exited("");
  ASSERT_OK(cap.List(bg));
  EXPECT_EQ(runner_->count("-filters"), 2) << "a success is never probed again";
}

TEST_F(WinCaptureTest, EmulatedMachine) {
  runner_->filters = Exited(kFiltersWithoutDDAgrab);
  WinCapture& cap = Make("C:\\ffmpeg.exe", true);
  const Context bg = Context::Background();
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(bg));
  // The emulation limit is appended to the note that an ordinary machine without ddagrab would
  // show.
  EXPECT_TRUE(list[0].note.ends_with("；Windows ARM64 的 x64 gdigrab 相容模式：實際上限 720p、15 fps、3 Mbps"));
  EXPECT_EQ(Kinds(cap.Notes()), (std::vector<std::string>{"no ddagrab", "no system sound", "emulated"}));
  // Every probe on an emulated machine runs at below-normal priority, not just the capture itself.
  for (const FakeRunner::Call& call : runner_->calls()) EXPECT_TRUE(call.below_normal);
  // Here a failed GPU probe holds for 300s instead of 60s: nothing is repeated at 299s, and the
  // next second brings the second filter listing.
  Advance(299s);
  (void)cap.List(bg);
  EXPECT_EQ(runner_->count("-filters"), 1);
  Advance(1s);
  (void)cap.List(bg);
  EXPECT_EQ(runner_->count("-filters"), 2);
}

TEST_F(WinCaptureTest, DeviceListingIsCachedAndIncompleteListingsKeepTheLastOne) {
  WinCapture& cap = Make();
  const Context bg = Context::Background();
  ASSERT_OK(cap.List(bg));
  Advance(29s);
  ASSERT_OK(cap.List(bg));
  EXPECT_EQ(runner_->count("-list_devices"), 1) << "a second List within 30 s runs no listing";

  // The listing is now exactly 30s old, which is already enough to run it again.
  Advance(1s);
  runner_->devices = Succeeded(kDevicesCutOff);
  Result<std::vector<Input>> list = cap.List(bg);
  EXPECT_EQ(runner_->count("-list_devices"), 2);
  ASSERT_OK(list);
  // Index 2 follows the two screens. An incomplete listing leaves the earlier devices in place and
  // shows itself through the first note alone.
  EXPECT_EQ(list->at(2).name, "HD Webcam") << "the cut-off listing's camera is not taken";
  EXPECT_EQ(cap.Notes().front(), "列舉裝置時 ffmpeg 回報：DirectShow 裝置清單不完整");

  // The failed attempt counts for the cache too.
  Advance(10s);
  (void)cap.List(bg);
  EXPECT_EQ(runner_->count("-list_devices"), 2);

  // The last attempt is now 40s old, so the timeout below is a new attempt, and it too keeps the
  // earlier devices.
  Advance(30s);
  runner_->devices = {"", kErrDeadlineExceeded};
  list = cap.List(bg);
  EXPECT_EQ(list->at(2).name, "HD Webcam");
  EXPECT_EQ(cap.Notes().front(), "列舉裝置時 ffmpeg 回報：context deadline exceeded");

  Advance(30s);
  // A complete listing replaces the kept one and clears the listing error from the notes.
  runner_->devices = Exited(kDevicesWithMix);
  list = cap.List(bg);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"screen:1", "screen:2", "camera:1", "audio:1"}));
  EXPECT_TRUE(list->at(3).loopback);
  EXPECT_EQ(Kinds(cap.Notes()), std::vector<std::string>{"no ddagrab"}) << "a stereo mix counts as system sound";
}

TEST_F(WinCaptureTest, ListingThatFailsToRunReportsWhy) {
  runner_->devices = {"", NewError("exec: \"ffmpeg\": file does not exist")};
  WinCapture& cap = Make();
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  // With no earlier listing to fall back on, the screens are all that is left, and List still
  // succeeds.
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"screen:1", "screen:2"}));
  EXPECT_EQ(cap.Notes().front(), "列舉裝置時 ffmpeg 回報：exec: \"ffmpeg\": file does not exist");
}

TEST_F(WinCaptureTest, WithoutFFmpegOnlyScreens) {
  WinCapture& cap = Make("");
  // The missing FFmpeg is known from construction, so the note does not depend on a listing.
  EXPECT_EQ(Kinds(cap.Notes()), std::vector<std::string>{"no ffmpeg"}) << "before the first List";
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"screen:1", "screen:2"}));
  EXPECT_TRUE(list.at(0).device.starts_with("gdigrab;"));
  // An empty path must stop every probe before a process is started.
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_EQ(Kinds(cap.Notes()), std::vector<std::string>{"no ffmpeg"});
  // Even without FFmpeg a name comes back, so callers need no case for an empty encoder.
  EXPECT_EQ(cap.PickEncoder(Context::Background(), {}), "h264_mf");
}

TEST_F(WinCaptureTest, EmptyMachine) {
  monitors_.clear();
  WinCapture& cap = Make("");
  Result<std::vector<Input>> list = cap.List(Context::Background());
  // No inputs at all is an error, not an empty list.
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "node: 這台機器上一個可用的輸入都沒有");

  // The same backend sees this error without any clock step, so monitors are enumerated again on
  // each List. With nothing to offer, List returns the monitor error itself instead of the general
  // message.
  monitor_error_ = Errorf("node: EnumDisplayMonitors 失敗：%v", NewError("存取被拒。"));
  list = cap.List(Context::Background());
  EXPECT_EQ(list.error(), monitor_error_);
}

TEST_F(WinCaptureTest, MonitorErrorReachesTheNotesUnlessTheListingHasOne) {
  monitor_error_ = Errorf("node: EnumDisplayMonitors 失敗：%v", NewError("存取被拒。"));
  WinCapture& cap = Make();
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  // Failed monitor enumeration costs the screens alone; the devices are still listed.
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"camera:1", "audio:1"}));
  EXPECT_EQ(cap.Notes().front(), "列舉裝置時 ffmpeg 回報：node: EnumDisplayMonitors 失敗：存取被拒。");
  Advance(30s);
  // Both errors now exist, but there is one place for them in the notes, and the device listing's
  // own error takes it.
  runner_->devices = Succeeded(kDevicesCutOff);
  (void)cap.List(Context::Background());
  EXPECT_EQ(cap.Notes().front(), "列舉裝置時 ffmpeg 回報：DirectShow 裝置清單不完整");
}

TEST_F(WinCaptureTest, SystemSound) {
  // The hooks are set before Make because it copies them into the platform.
  loopback_available_ = [] { return true; };
  int starts = 0;
  start_loopback_ = [&]() -> Result<int> {
    ++starts;
    return 48000;
  };
  int attached = 0;
  // Stands in for connecting the sound that InputArgs has started to the command's input.
  attach_pending_ = [&](proc::Command& command) {
    ++attached;
    command.stdin_stream = proc::Stdio::Pipe();
  };
  WinCapture& cap = Make();
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"screen:1", "screen:2", "camera:1", "audio:1", "audio:system"}));
  const Input& sound = list.back();
  EXPECT_EQ(sound.name, "系統聲音（這台電腦正在播的聲音）");
  EXPECT_TRUE(sound.loopback);
  EXPECT_EQ(Kinds(cap.Notes()), std::vector<std::string>{"no ddagrab"});

  // Asking for arguments with the system sound is what starts the loopback; FFmpeg then reads it
  // from its standard input, hence pipe:0 as the last argument.
  ASSIGN_OR_FAIL(std::vector<std::string> args, cap.InputArgs(list.at(0), &sound, {}));
  EXPECT_EQ(args.front(), "-copyts");
  EXPECT_EQ(args.back(), "pipe:0");
  EXPECT_EQ(starts, 1);
  proc::Command command;
  // Must come after InputArgs: this step gives the command the pipe that pipe:0 refers to.
  cap.PrepareCommand(command, list.at(0));
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(command.stdin_stream.kind, proc::Stdio::Kind::kPipe);
}

TEST_F(WinCaptureTest, PrepareCommand) {
  const Input gdi{"screen:1", "screen", "s", 1920, 1080, true, false, "", "gdigrab;0;0;1920;1080"};
  const Input dda{"screen:1", "screen", "s", 1920, 1080, true, false, "", "ddagrab;0"};
  for (bool emulated : {false, true}) {
    WinCapture& cap = Make("C:\\ffmpeg.exe", emulated);
    for (const Input* video : {&gdi, &dda}) {
      proc::Command command;
      // A flag set by the caller must survive, so PrepareCommand has to add its own flags rather
      // than overwrite the field.
      command.creation_flags = proc::kCreateNewProcessGroup;
      cap.PrepareCommand(command, *video);
      EXPECT_TRUE(command.hide_window);
      uint32_t want = proc::kCreateNewProcessGroup | proc::kCreateNoWindow;
      // Priority drops just where both hold: an emulated process and a screen grabbed on the CPU.
      // GPU capture keeps normal priority even under emulation.
      if (emulated && video == &gdi) want |= proc::kBelowNormalPriority;
      EXPECT_EQ(command.creation_flags, want) << emulated << " " << video->device;
      EXPECT_EQ(command.stdin_stream.kind, proc::Stdio::Kind::kNull) << "no system sound pending";
    }
  }
}

TEST_F(WinCaptureTest, EffectiveOptions) {
  WinCapture& cap = Make();
  const Input gdi{"screen:1", "screen", "s", 1920, 1080, true, false, "", "gdigrab;0;0;1920;1080"};
  const Input dda{"screen:1", "screen", "s", 1920, 1080, true, false, "", "ddagrab;0"};
  // Frame rate, bit rate, width and height. A gdigrab screen is brought down from 30 fps and 6
  // Mbps to 15 and 3, and the unset size 0 by 0 becomes 1280 by 720; a ddagrab screen keeps what
  // was asked.
  EXPECT_EQ(cap.EffectiveOptions(gdi, {30, 6000000, 0, 0}), (Options{15, 3000000, 1280, 720}));
  EXPECT_EQ(cap.EffectiveOptions(dda, {30, 6000000, 0, 0}), (Options{30, 6000000, 0, 0}));
}

TEST_F(WinCaptureTest, EncoderChoice) {
  // In order of preference, with the software encoder last.
  constexpr std::string_view kAll[] = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libx264"};
  struct Case {
    // What the encoder listing names, as against passing, the encoders that really open. Listed
    // ones are tried in order of preference until one works: in the second row NVENC and QSV fail
    // and AMF ends the search, so h264_mf is not tried. When none works, h264_mf is the answer,
    // even if it was not listed.
    std::set<std::string> listed;
    std::set<std::string> passing;
    const char* choice;
    std::vector<std::string> tested;
  } cases[] = {
      {{"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libx264"},
       {"h264_nvenc", "h264_mf"},
       "h264_nvenc",
       {"h264_nvenc"}},
      {{"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"},
       {"h264_amf", "h264_mf"},
       "h264_amf",
       {"h264_nvenc", "h264_qsv", "h264_amf"}},
      {{"h264_qsv", "h264_mf", "libx264"}, {"h264_mf", "libx264"}, "h264_mf", {"h264_qsv", "h264_mf"}},
      {{"h264_mf", "libx264"}, {"h264_mf", "libx264"}, "h264_mf", {"h264_mf"}},
      // No working encoder of the preference list: the software encoder
      // when it works, rather than one that cannot.
      {{"h264_nvenc", "h264_mf", "libx264"}, {"libx264"}, "libx264", {"h264_nvenc", "h264_mf", "libx264"}},
      {{"h264_nvenc", "h264_qsv", "h264_amf", "libx264"},
       {"libx264"},
       "libx264",
       {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"}},
      {{"libx264"}, {}, "h264_mf", {"libx264"}},
      {{"h264_nvenc"}, {"libx264"}, "h264_mf", {"h264_nvenc"}},
      {{}, {}, "h264_mf", {}},
  };
  for (const Case& c : cases) {
    // A backend keeps its choice and a runner its calls, so each row needs new ones of both.
    SetUp();
    std::string listing = "Encoders:\n V..... = Video\n ------\n";
    for (std::string_view name : kAll) {
      // Mimics FFmpeg's columns: a flags field, the padded name, then a description.
      if (c.listed.count(std::string(name))) listing += Sprintf(" V....D %-20s some encoder\n", name);
    }
    runner_->encoders = Succeeded(listing);
    runner_->passing_encoders = c.passing;
    WinCapture& cap = Make();
    EXPECT_EQ(cap.PickEncoder(Context::Background(), {}), c.choice);
    EXPECT_EQ(runner_->tested(), c.tested) << c.choice;
  }
}

TEST_F(WinCaptureTest, EncoderListingFailures) {
  // A timeout and a failed start both leave no output. Although libx264 would pass, it is not
  // tried, because no listing has named it.
  for (ProbeOutput listing : {ProbeOutput{"", kErrDeadlineExceeded}, ProbeOutput{"", NewError("cannot start")}}) {
    SetUp();
    runner_->encoders = listing;
    runner_->passing_encoders = {"libx264"};
    WinCapture& cap = Make();
    EXPECT_EQ(cap.PickEncoder(Context::Background(), {}), "h264_mf");
    EXPECT_TRUE(runner_->tested().empty());
  }
  // A listing that ends with an error status still names the encoders.
  SetUp();
  runner_->encoders = Exited(" V....D h264_qsv  Intel\n", 1);
  runner_->passing_encoders = {"h264_qsv"};
  EXPECT_EQ(Make().PickEncoder(Context::Background(), {}), "h264_qsv");
}

TEST_F(WinCaptureTest, CancelledChoiceIsNotKept) {
  runner_->encoders = Succeeded(" V..... h264_mf  MediaFoundation\n V..... libx264  x264\n");
  WinCapture& cap = Make();
  CancelSource stopped;
  // The fake ignores the context and still answers; what counts is that the context is cancelled
  // when the choice is made.
  stopped.Cancel();
  // No encoder passes yet, so this is the fallback. Keeping it would tie the backend to a choice
  // made under cancellation.
  EXPECT_EQ(cap.PickEncoder(stopped.context(), {}), "h264_mf");
  runner_->passing_encoders = {"libx264"};
  // The search runs afresh and its result is kept: the last call still gives libx264 although just
  // h264_mf would pass by then.
  EXPECT_EQ(cap.PickEncoder(Context::Background(), {}), "libx264");
  runner_->passing_encoders = {"h264_mf"};
  EXPECT_EQ(cap.PickEncoder(Context::Background(), {}), "libx264");
}

TEST_F(WinCaptureTest, EncoderIsChosenOnceWithTheFirstOptions) {
  runner_->encoders = Succeeded(" V....D h264_nvenc  NVIDIA\n V..... libx264  x264\n");
  runner_->passing_encoders = {"h264_nvenc"};
  WinCapture& cap = Make();
  const Options first{25, 5000000, 1366, 769};
  ASSIGN_OR_FAIL(std::vector<std::string> args, cap.EncoderArgs(Context::Background(), first));
  EXPECT_EQ(args, BuildWinEncoderArgs("h264_nvenc", first));
  // The trial uses a tiny black clip of a tenth of a second, whatever size the options ask for,
  // yet the encoder's arguments come from the real options. The audio options are left out, as the
  // source has no sound.
  std::vector<std::string> want{"-hide_banner", "-f", "lavfi", "-i", "color=c=black:s=640x360:r=30:d=0.1"};
  const std::vector<std::string> video = WithoutAudioOptions(BuildWinEncoderArgs("h264_nvenc", first));
  want.insert(want.end(), video.begin(), video.end());
  want.insert(want.end(), {"-frames:v", "1", "-f", "null", "-"});
  const std::vector<FakeRunner::Call> calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-hide_banner", "-encoders"}));
  EXPECT_EQ(calls[0].limit, 10s);
  EXPECT_EQ(calls[1].args, want);
  EXPECT_EQ(calls[1].limit, 20s);

  // From here a new trial would fail, so an unchanged encoder and an unchanged call count show
  // that nothing was probed again.
  runner_->passing_encoders.clear();
  const Options second{10, 1000000, 0, 0};
  // The encoder is fixed, but its arguments still follow the options of each call.
  EXPECT_EQ(*cap.EncoderArgs(Context::Background(), second), BuildWinEncoderArgs("h264_nvenc", second));
  EXPECT_EQ(runner_->calls().size(), 2u);

  ASSERT_OK(cap.List(Context::Background()));
  EXPECT_EQ(cap.Notes().size(), 2u) << "no Media Foundation note for NVENC";
}

TEST_F(WinCaptureTest, MediaFoundationNoteOnlyOnceChosen) {
  runner_->encoders = Succeeded(" V....D h264_mf  MediaFoundation\n");
  runner_->passing_encoders = {"h264_mf"};
  WinCapture& cap = Make();
  ASSERT_OK(cap.List(Context::Background()));
  // Listing inputs does not choose an encoder, so nothing can be said about it yet.
  EXPECT_EQ(Kinds(cap.Notes()), (std::vector<std::string>{"no ddagrab", "no system sound"}));
  (void)cap.EncoderArgs(Context::Background(), {});
  EXPECT_EQ(Kinds(cap.Notes()), (std::vector<std::string>{"no ddagrab", "no system sound", "media foundation"}));
}

TEST_F(WinCaptureTest, SoftwareEncoderNoteOnceChosen) {
  runner_->encoders = Succeeded(" V....D h264_mf  MediaFoundation\n V..... libx264  x264\n");
  runner_->passing_encoders = {"libx264"};
  WinCapture& cap = Make();
  ASSERT_OK(cap.List(Context::Background()));
  EXPECT_EQ(Kinds(cap.Notes()), (std::vector<std::string>{"no ddagrab", "no system sound"}));
  // Picking alone is enough to bring up the note; no arguments need to be built.
  EXPECT_EQ(cap.PickEncoder(Context::Background(), {}), "libx264");
  EXPECT_EQ(Kinds(cap.Notes()), (std::vector<std::string>{"no ddagrab", "no system sound", "software encoder"}));
}

TEST(WinNotesTest, Table) {
  struct Case {
    // By position: FFmpeg found, ddagrab usable, system sound available, then in fifth place the
    // listing error and last the emulation. The first row shows that a missing FFmpeg hides every
    // other note; the third, that emulation adds none while ddagrab works.
    WinNotesInput facts;
    const char* encoder;
    std::vector<std::string> want;
  } cases[] = {
      {{false, false, false, "", "boom", true}, "h264_mf", {"no ffmpeg"}},
      {{true, true, true, "", "", false}, "", {}},
      {{true, true, true, "", "", true}, "libx264", {"software encoder"}},
      {{true, false, true, "", "", false}, "h264_nvenc", {"no ddagrab"}},
      {{true, false, true, "", "", true}, "", {"no ddagrab", "emulated"}},
      {{true, true, false, "", "x", true},
       "h264_mf",
       {"列舉裝置時 ffmpeg 回報：x", "no system sound", "media foundation"}},
      {{true, false, false, "", "y", true},
       "h264_mf",
       {"列舉裝置時 ffmpeg 回報：y", "no ddagrab", "no system sound", "media foundation", "emulated"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(WinNotes(c.facts, c.encoder)), c.want);
}

TEST(WinEmulationTest, MachinePairs) {
  // The first value is the machine of the process, the second that of the system.
  EXPECT_TRUE(EmulatedX64OnARM64(0x8664, 0xAA64));
  // IsWow64Process2 reports 0 for a process outside WOW64, and x64 emulation on ARM64 is outside
  // it, so 0 counts as emulated when the system is ARM64.
  EXPECT_TRUE(EmulatedX64OnARM64(0, 0xAA64));
  EXPECT_FALSE(EmulatedX64OnARM64(0x014C, 0xAA64));  // x86 code on ARM64
  EXPECT_FALSE(EmulatedX64OnARM64(0, 0x8664));
  EXPECT_FALSE(EmulatedX64OnARM64(0x014C, 0x8664));
}

TEST_F(WinCaptureTest, ConcurrentCallers) {
  runner_->filters = Exited(kFiltersWithDDAgrab);
  // A failed capture probe comes due again as time passes, so GPU probing also keeps recurring
  // among the threads.
  runner_->ddagrab_test = Exited("");
  runner_->encoders = Succeeded(" V....D h264_mf  MediaFoundation\n");
  runner_->passing_encoders = {"h264_mf"};
  runner_->delay = 2ms;
  WinCapture& cap = Make();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Counted here and checked once after the join, outside the threads.
        if (!cap.List(Context::Background()).ok()) ++failures;
        (void)cap.Notes();
        if (t % 2 == 0) (void)cap.EncoderArgs(Context::Background(), {});
        // A step of 31s is longer than the 30s a device listing is kept, so new listings can fall
        // due while the other threads are inside List.
        Advance(t == 0 ? 31s : 0s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(runner_->MaxConcurrentListings(), 1) << "DirectShow listings never overlap";
  EXPECT_EQ(cap.PickEncoder(Context::Background(), {}), "h264_mf");
}

TEST(FFmpegLookupTest, SuppliedPathIsNotLookedUpAgain) {
  int lookups = 0;
  WinPlatform p;
  p.look_ffmpeg = [&] {
    ++lookups;
    return std::string("found.exe");
  };
  // Changes a copy, so p stays without a path for the second backend. Both share the counter,
  // since the lookup captures it by reference.
  WinCapture looked([&] {
    WinPlatform q = p;
    q.ffmpeg = "given.exe";
    q.ffmpeg_looked = true;
    return q;
  }());
  EXPECT_EQ(looked.FfmpegPath(), "given.exe");
  EXPECT_EQ(lookups, 0);
  WinCapture unlooked(p);
  EXPECT_EQ(unlooked.FfmpegPath(), "found.exe");
  // The second call uses the path already found, so the count below stays at 1.
  EXPECT_EQ(unlooked.FfmpegPath(), "found.exe");
  EXPECT_EQ(lookups, 1);
}

#ifndef _WIN32
// The real runner on real children: POSIX shells stand in for FFmpeg.
TEST(ProcessProbeRunnerTest, OutputsStatusesAndLimits) {
  std::shared_ptr<ProbeRunner> runner = NewProcessProbeRunner();
  const Context bg = Context::Background();

  // Both streams end up in one output, which matters because FFmpeg writes its log, device
  // listings included, to standard error.
  ProbeOutput ok = runner->Run(bg, 10s, "/bin/sh", {"-c", "echo listed; echo warned >&2"}, false);
  EXPECT_OK(ok.err);
  EXPECT_NE(ok.output.find("listed"), std::string::npos);
  EXPECT_NE(ok.output.find("warned"), std::string::npos);

  // The error is set, yet RanToEnd holds: the child finished by itself, so its output is whole and
  // can be parsed. The below-normal flag must not disturb this.
  ProbeOutput failed = runner->Run(bg, 10s, "/bin/sh", {"-c", "echo dummy >&2; exit 3"}, true);
  EXPECT_TRUE(Is(failed.err, kErrExitStatus));
  EXPECT_EQ(failed.err.message(), "exit status 3");
  EXPECT_TRUE(failed.RanToEnd());
  EXPECT_EQ(failed.output, "dummy\n");

  // A failed start also sets the error but does not count as having run to the end, which keeps it
  // apart from a nonzero exit.
  ProbeOutput missing = runner->Run(bg, 10s, "/nonexistent/ffmpeg", {"-hide_banner"}, false);
  EXPECT_TRUE(missing.err);
  EXPECT_FALSE(missing.RanToEnd());

  ProbeOutput hung = runner->Run(bg, 200ms, "/bin/sleep", {"60"}, false);
  EXPECT_TRUE(Is(hung.err, kErrDeadlineExceeded)) << hung.err.message();
  EXPECT_FALSE(hung.RanToEnd());

  CancelSource cancel;
  // Run blocks its caller, so the cancellation has to come from another thread.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  // The 60s limit is far beyond the 100ms cancellation, so the error must name the cancellation
  // and not the deadline.
  ProbeOutput canceled = runner->Run(cancel.context(), 60s, "/bin/sleep", {"60"}, false);
  canceller.join();
  EXPECT_TRUE(Is(canceled.err, kErrCanceled)) << canceled.err.message();
}

// Debian's FFmpeg lists hardware encoders that cannot open here and no
// Media Foundation: the software encoder must be chosen, and a hung
// probe must not hold the backend up.
TEST(RealFFmpegTest, ChoosesAnEncoderThatWorks) {
  Result<std::string> ffmpeg = sys::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed (scripts/deps installs it)";
  WinPlatform p;
  p.ffmpeg = *ffmpeg;
  p.ffmpeg_looked = true;
  // One fixed screen, as there are no Windows monitors to enumerate here.
  p.enum_monitors = [] { return Result<std::vector<WinMonitor>>(std::vector<WinMonitor>{{0, 0, 0, 1280, 720, true}}); };
  WinCapture cap(std::move(p));
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  EXPECT_EQ(list.at(0).device, "gdigrab;0;0;1280;720") << "no ddagrab outside Windows";
  ASSERT_FALSE(cap.Notes().empty());
  EXPECT_TRUE(cap.Notes().front().starts_with("列舉裝置時 ffmpeg 回報：")) << "FFmpeg here has no DirectShow";

  proc::Command listing;
  listing.program = *ffmpeg;
  listing.args = {"-hide_banner", "-encoders"};
  ASSIGN_OR_FAIL(proc::CombinedOutput encoders, proc::RunCombined(Context::Background(), listing));
  // The 6 is the width of the flags column in an encoder listing, as in V....D.
  const std::set<std::string> listed = ParseListedNames(encoders.output, {6});
  if (!listed.count("libx264")) GTEST_SKIP() << "this FFmpeg has no libx264";
  EXPECT_TRUE(listed.count("aac"));
  // Legend lines such as "V..... = Video" also begin with six flag characters, so a parser that
  // looked at the width alone would return "=" as a name.
  EXPECT_FALSE(listed.count("="));
  EXPECT_EQ(cap.PickEncoder(Context::Background(), Options{15, 3000000, 1280, 720}), "libx264");
}
#endif

}  // namespace
}  // namespace lv::node
