// The player against a stand-in for the hub's stream port on loopback and
// a stand-in for FFplay (node_ffplay_standin, built beside this program)
// that checks the MP4 it is fed and reports what it saw. Natively and,
// in the Windows build, under Wine with the Windows pipe and processes.
#include "node/player.h"
#include "node/receiver_open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "control/ticket.h"
#include "platform/sys.h"
#include "player_support.h"
#include "support/support.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;
using playertest::Bytes;
using playertest::HubStandin;
using playertest::StreamBuilder;
using playertest::WaitUntil;

// One frame at 30 frames a second, in microseconds: 1000000 / 30, rounded down.
constexpr uint64_t kFrame = 33333;

// ---------------------------------------------------------------- pure parts

// What FFplay is told, read back from its arguments: the options that
// differ by the request, and the ones the rest of the node relies on (the
// window's title, by which placement finds the window; standard input as
// MP4). That FFplay accepts the whole line and plays from it is the real
// player's test.
struct PlayerLine {
  bool window = false;  // a window at all
  bool video = false;
  bool sound = false;
  bool on_top = false;
  bool full_screen = false;
  // Both pairs keep the text exactly as passed, and are set only when both halves are on the line.
  std::optional<std::pair<std::string, std::string>> size;      // -x, -y
  std::optional<std::pair<std::string, std::string>> position;  // -left, -top
  std::string log_level;
  bool stats = false;
  // Compares field by field, so a case fails on an extra option as well as on a missing one,
  // within what this struct records.
  friend bool operator==(const PlayerLine&, const PlayerLine&) = default;
};

// Gives the argument after the first match, whatever it looks like: "-left" may be followed by
// "-1272", so a leading dash does not mean a missing value. An option at the very end of the line
// gives nullopt.
std::optional<std::string> ValueOf(const std::vector<std::string>& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool Has(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

PlayerLine ReadBack(const std::vector<std::string>& args) {
  PlayerLine line;
  // FFplay shows a window, the picture and the sound unless told not to, so these three are read
  // from the absence of a switch. The flags below need their option to be present.
  line.window = !Has(args, "-nodisp");
  line.video = !Has(args, "-vn");
  line.sound = !Has(args, "-an");
  line.on_top = Has(args, "-alwaysontop");
  line.full_screen = Has(args, "-fs");
  // With "-x" alone the size stays unset, and a case that expects a size then fails.
  if (auto x = ValueOf(args, "-x"), y = ValueOf(args, "-y"); x && y) line.size = {{*x, *y}};
  if (auto left = ValueOf(args, "-left"), top = ValueOf(args, "-top"); left && top) line.position = {{*left, *top}};
  // A missing "-loglevel" reads as empty text, which no case expects.
  line.log_level = ValueOf(args, "-loglevel").value_or("");
  line.stats = Has(args, "-stats");
  return line;
}

TEST(PlayerArgsTest, EachRequestReachesFFplay) {
  control::Display second{"2", "螢幕 2", 1920, 0, 1280, 1024, false};
  control::Display left_of_primary{"3", "螢幕 3", -1280, -200, 1280, 1024, false};
  control::Display absurd{"4", "螢幕 4", int64_t{1} << 40, -(int64_t{1} << 40), 1280, 1024, false};
  using Pos = std::pair<std::string, std::string>;
  struct Case {
    std::string name;
    PlayOptions options;
    bool stats;
    PlayerLine expected;
  };
  // The base for the cases: each states only what its request should alter, so a side effect on
  // another field shows up as a difference.
  const PlayerLine both_full{true, true, true, true, true, std::nullopt, std::nullopt, "error", false};
  // Takes the line by value, so changing it leaves the base untouched for the next case.
  auto with = [](PlayerLine line, auto change) {
    change(line);
    return line;
  };
  const std::vector<Case> cases = {
      {"both, full screen", {"ffplay", std::nullopt, "", false}, false, both_full},
      {"any other mode is both", {"ffplay", std::nullopt, "both", false}, false, both_full},
      {"video only",
       {"ffplay", std::nullopt, "video", false},
       false,
       with(both_full, [](PlayerLine& l) { l.sound = false; })},
      {"audio only: no window at all, wherever and however it was asked for",
       {"ffplay", second, "audio", true},
       false,
       PlayerLine{false, false, true, false, false, std::nullopt, std::nullopt, "error", false}},
      {"on the display at X 1920, clear of its edge",
       {"ffplay", second, "", false},
       false,
       with(both_full,
            [](PlayerLine& l) {
              // The display's corner plus 8 each way: 1920 + 8 = 1928 and 0 + 8 = 8.
              l.position = Pos{"1928", "8"};
            })},
      {"on a display left of and above the primary",
       {"ffplay", left_of_primary, "video", false},
       false,
       with(both_full,
            [](PlayerLine& l) {
              l.sound = false;
              // The offset is added to negative corners too: -1280 + 8 = -1272 and -200 + 8 =
              // -192, which is right and down, into the display.
              l.position = Pos{"-1272", "-192"};
            })},
      {"windowed: 960 by 540, not full screen",
       {"ffplay", second, "", true},
       false,
       with(both_full,
            [](PlayerLine& l) {
              // Windowed mode drops full screen and adds a size, while the position still follows
              // the chosen display.
              l.full_screen = false;
              l.size = Pos{"960", "540"};
              l.position = Pos{"1928", "8"};
            })},
      {"statistics",
       {"ffplay", std::nullopt, "", false},
       true,
       with(both_full,
            [](PlayerLine& l) {
              // The log level changes together with the switch: "-stats" goes with "info" in place
              // of "error".
              l.log_level = "info";
              l.stats = true;
            })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = PlayerArgs(c.options, c.stats);
    EXPECT_EQ(ReadBack(args), c.expected);
    // Placement finds the window by its title; the stream comes on
    // standard input, and the input is the last thing on the line.
    EXPECT_EQ(ValueOf(args, "-window_title"), std::string(kPlayerWindowTitle));
    // Must come before the next check: end() - 4 on a shorter vector would be undefined behaviour.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"-f", "mp4", "-i", "pipe:0"}));
  }
  // A hub's absurd display coordinates still make numbers FFplay can take.
  const std::vector<std::string> args = PlayerArgs({"ffplay", absurd, "", false}, false);
  // X is 2^40 and Y is -2^40, so a value far too large and one far too small are both tried.
  for (std::string_view option : {"-left", "-top"}) {
    const std::optional<std::string> value = ValueOf(args, option);
    ASSERT_TRUE(value) << option;
    // Parsed as 64 bits, so a coordinate beyond 32 bits is reported by the comparison below
    // instead of overflowing here. Text that is not a number throws and fails the test.
    const long long number = std::stoll(*value);
    EXPECT_LE(std::abs(number), std::numeric_limits<int32_t>::max()) << option << " " << *value;
  }
}

TEST(PlayerArgsTest, StatisticsFromTheEnvironment) {
  ASSERT_OK(sys::SetEnv("LUMENVALE_PLAYER_STATS", "1"));
  // The variable is read again on each call, which lets one test try three states. Set but empty
  // counts the same as unset.
  EXPECT_TRUE(DefaultPlayerEnvironment().stats);
  ASSERT_OK(sys::SetEnv("LUMENVALE_PLAYER_STATS", ""));
  EXPECT_FALSE(DefaultPlayerEnvironment().stats);
  ASSERT_OK(sys::UnsetEnv("LUMENVALE_PLAYER_STATS"));
  EXPECT_FALSE(DefaultPlayerEnvironment().stats);
}

TEST(LogWriterTest, ChunksBecomeLines) {
  struct Case {
    std::string chunk;
    std::vector<std::string> lines;  // message parts expected, in order
  };
  // The "erase line" sequence ESC[2K disappears, while other control characters are written out as
  // \x1b or \x07. Blanks around the text are cut, and a chunk with nothing left logs nothing. The
  // last case has no line end and is still logged.
  const std::vector<Case> cases = {
      {"\x1b[2K  1.23 M-A:  0.001 fd=   0 aq=    0KB vq=    0KB sq=    0B \r",
       {"ffplay：1.23 M-A:  0.001 fd=   0 aq=    0KB vq=    0KB sq=    0B"}},
      {"\x1b[2K\x1b[2K \n", {}},
      {"   ", {}},
      {"pipe:0: Invalid data found when processing input\n",
       {"ffplay：pipe:0: Invalid data found when processing input"}},
      {"a\x1b[2Kb\x1b\x07", {"ffplay：ab\\x1b\\x07"}},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that the count below covers this chunk alone.
    playertest::LogCapture log;
    LogWriter writer("ffplay");
    EXPECT_OK(writer.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.chunk.data()), c.chunk.size())));
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << Printable(c.chunk);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only the end is compared, because the log's style may put text before the message; the
      // final newline is optional.
      EXPECT_TRUE(lines[i].ends_with(c.lines[i] + "\n") || lines[i].ends_with(c.lines[i])) << lines[i];
    }
  }
}

TEST(FindFFplayTest, BesideFFmpegThenOnThePath) {
  testing::TempDir dir;
  const std::string name = "ffplay" + std::string(sys::kExeSuffix);
  const std::string beside = dir.File("tools/" + name, "x");
  // Only FFplay was created in that folder: the FFmpeg path serves to name the folder and need not
  // exist.
  EXPECT_EQ(FindFFplay(dir.Join("tools/ffmpeg" + std::string(sys::kExeSuffix))), beside);

  // A folder of that name is not FFplay, and a missing one is looked for
  // on the search path.
  dir.Dir("other/" + name);
  // The search path is replaced so that an FFplay installed on this machine cannot be found
  // instead. The two checks before it is restored use EXPECT, which carries on after a failure, so
  // a wrong result does not leave the path changed for later tests.
  const std::optional<std::string> saved_path = sys::GetEnv("PATH");
  ASSERT_OK(sys::SetEnv("PATH", dir.Join("nowhere")));
  EXPECT_EQ(FindFFplay(dir.Join("other/ffmpeg")), "");
  EXPECT_EQ(FindFFplay(""), "");
  ASSERT_OK(sys::SetEnv("PATH", saved_path.value_or("")));
}

TEST(ReceiverUrlTest, OnlyWebAddressesAreHandedOn) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The scheme is matched without regard to case. Local files, bare paths and script addresses are
  // refused for their scheme; the two "http" addresses are refused for what they contain, a
  // right-to-left override (U+202E) and a line break.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:39100/receiver?route=r1", true},
      {"HTTPS://hub.example/receiver", true},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"http://hub/\u202Eexe.txt", false},
      {"http://hub/a\nb", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Error err = CheckReceiverUrl(c.url);
    EXPECT_EQ(err.ok(), c.ok) << Printable(c.url) << ": " << err.message();
    if (!c.ok) {
      EXPECT_TRUE(err.message().starts_with("開啟瀏覽器：")) << err.message();
    }
  }
}

#ifndef _WIN32
TEST(ReceiverUrlTest, NoOpenerIsAnError) {
  const std::optional<std::string> saved_path = sys::GetEnv("PATH");
  // With a search path that leads nowhere, no program for opening addresses can be found.
  ASSERT_OK(sys::SetEnv("PATH", "/nonexistent"));
  Error err = OpenReceiverUrl("http://127.0.0.1:39100/receiver");
  // Restored before the first ASSERT on the result, which would leave the test at once on failure.
  ASSERT_OK(sys::SetEnv("PATH", saved_path.value_or("")));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("開啟瀏覽器：")) << err.message();
}
#endif

// ---------------------------------------------------------------- playback

// A clock that moves on by `step` every time it is read: each packet that
// the player times arrives `step` after the one before.
LoopClock SteppingClock(Clock::duration step) {
  // Shared, so that copies of the clock go on counting together instead of each starting over.
  // Atomic, because the player may read the clock from another thread.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  LoopClock clock;
  // The count goes up before it is used: with a step of 100 ms the first reading is 1 hour + 100
  // ms, the second 1 hour + 200 ms.
  clock.now = [ticks, step] { return Clock::time_point(std::chrono::hours(1)) + step * (++*ticks); };
  // Ignores the requested time, which belongs to the stepped clock and has no meaning in real
  // time. It waits a real 20 ms instead, or less when the context ends.
  clock.wait_until = [](const Context& ctx, Clock::time_point) { return ctx.WaitFor(std::chrono::milliseconds(20)); };
  return clock;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report_ = dir_.Join("report.txt");
    ASSERT_OK(sys::SetEnv("LV_STANDIN_REPORT", report_));
    standin_ = testing::TestProgramDir() + "/node_ffplay_standin" + std::string(sys::kExeSuffix);
    // Short limits keep a failing test short. With no startup discard, the first key frame after
    // the pre-roll can start the playback at once; the test of the discard sets its own value.
    env_.timings.dial_limit = 5s;
    env_.timings.read_limit = 5s;
    env_.timings.startup_discard = 0ms;
    env_.timings.reconnect_delay = 50ms;
    // Takes the place of the real window placement: it notes which process it was given and then
    // blocks until told to stop, so a test can check both that the watch began and that it was
    // ended.
    env_.keep_on_top = [this](int pid, const Context& stop, PlacementTimings) {
      watched_pid_ = pid;
      stop.Wait();
      watch_ended_ = true;
    };
  }
  void TearDown() override {
    for (const char* name :
         {"LV_STANDIN_REPORT", "LV_STANDIN_EXIT_AFTER", "LV_STANDIN_EXIT_CODE", "LV_STANDIN_IGNORE_EOF"}) {
      (void)sys::UnsetEnv(name);
    }
  }

  // Asks for a window instead of full screen and uses the fixture's timings as they are now, so a
  // test must change env_ before calling this.
  std::unique_ptr<Player> Start(const HubStandin& hub, std::string mode = "") {
    PlayOptions options{standin_, std::nullopt, std::move(mode), true};
    return Player::Start(Context::Background(), hub.Address(), notes_.Callback(), options, env_);
  }
  // Reads the file again on each call. A line counts only once its newline has been written, so a
  // half-written line is never parsed.
  std::vector<std::string> Report() { return playertest::ReportLines(report_); }
  size_t Reported(std::string_view prefix) { return playertest::CountPrefix(Report(), prefix); }
  bool WaitReported(std::string_view prefix, size_t n = 1) {
    return WaitUntil([&] { return Reported(prefix) >= n; });
  }
  // The process ids of every stand-in started so far.
  std::vector<int> StandinPids() {
    std::vector<int> pids;
    for (const std::string& line : Report()) {
      // "start pid=" is 10 characters long; atoi then reads the digits and stops at the blank
      // before the next field.
      if (line.starts_with("start pid=")) pids.push_back(std::atoi(line.c_str() + 10));
    }
    return pids;
  }
  void ExpectNoStandinLeft() {
    for (int pid : StandinPids()) {
      // Polls instead of checking once, as a process may take a moment to disappear after it was
      // told to end.
      EXPECT_TRUE(WaitUntil([pid] { return playertest::ProcessGone(pid); })) << "stand-in " << pid << " still runs";
    }
  }

  testing::TempDir dir_;
  std::string report_;
  std::string standin_;
  PlayerEnvironment env_;
  playertest::LogCapture log_;
  playertest::NoteLog notes_;
  std::atomic<int> watched_pid_{0};
  std::atomic<bool> watch_ended_{false};
};

// A stream that plays: configurations, the pre-roll's key frame, then
// media that the playback starts with.
StreamBuilder PlayableStream(int frames = 10) {
  StreamBuilder s;
  s.VideoConfig().AudioConfig().Frame(0, true);
  // With the default of 10 frames the key frames are 1, 5 and 10. Frame 1 has to be one, because
  // playback can start only at a key frame after the pre-roll.
  for (int i = 1; i <= frames; ++i) {
    s.Frame(i * kFrame, i == 1 || i % 5 == 0).Audio(i * kFrame);
  }
  return s;
}

TEST_F(PlayerTest, PlaysEachMode) {
  // In audio mode the MP4 still has two tracks, but there is no window to keep on top, so
  // `watched` is false. Video mode has a single track and must never produce a fragment for track
  // 2.
  struct Case {
    std::string mode;
    int tracks;
    bool audio_fragments;
    bool watched;
  };
  for (const Case& c : std::vector<Case>{{"", 2, true, true}, {"video", 1, false, true}, {"audio", 2, true, false}}) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    (void)fs::Remove(report_);
    // The report file and this field are shared by the cases. Both are cleared so that the first
    // process id in the report, and the id seen by the watch, belong to this case.
    watched_pid_ = 0;
    // A key frame ahead of the configuration cannot end the pre-roll.
    StreamBuilder s;
    s.Frame(0, true).VideoConfig().AudioConfig();
    const Bytes playable = PlayableStream().bytes();
    // The builder has already written a stream header, so the one at the front of the playable
    // stream is cut off; a second header in the middle would be read as a packet.
    s.Raw(Bytes(playable.begin() + fvea::kStreamHeaderSize, playable.end()));
    HubStandin hub(HubStandin::SendAndHold(s.bytes()));
    auto player = Start(hub, c.mode);
    ASSERT_TRUE(WaitReported("mdat", 3));
    ASSERT_TRUE(WaitUntil([&] { return notes_.Count("", false) >= 1; }));
    std::vector<std::string> report = Report();
    EXPECT_EQ(playertest::CountPrefix(report, Sprintf("init tracks=%d", c.tracks)), 1u);
    EXPECT_EQ(playertest::CountPrefix(report, "start pid="), 1u);
    EXPECT_EQ(playertest::CountPrefix(report, "start pid=" + std::to_string(StandinPids().at(0)) + " sdl=true"), 1u);
    if (!c.audio_fragments) {
      EXPECT_EQ(playertest::CountPrefix(report, "fragment track=2"), 0u);
    }
    // Zero means that the watch was never called.
    EXPECT_EQ(watched_pid_.load(), c.watched ? StandinPids().at(0) : 0);
    player->Stop();
    ExpectNoStandinLeft();
    // Read again after Stop, since the first audio fragment may come later than the copy taken
    // above.
    if (c.audio_fragments) {
      EXPECT_GE(playertest::CountPrefix(Report(), "fragment track=2"), 1u);
    }
    if (c.watched) {
      EXPECT_TRUE(watch_ended_.load());
    }
    EXPECT_EQ(log_.Count("播放中斷"), 0u) << log_.All();
    EXPECT_EQ(hub.Connections(), 1);
  }
}

// With a ticket the player opens with its preamble, and plays what the hub
// sends after it; without one it sends nothing, as to a hub of before.
TEST_F(PlayerTest, PresentsItsTicketOnlyWhenItHasOne) {
  for (const std::string ticket : {"0123456789abcdef0123456789abcdef", ""}) {
    SCOPED_TRACE(ticket.empty() ? "no ticket" : "a ticket");
    (void)fs::Remove(report_);
    // Declared before the hub so that they outlive its threads, which write to them; the hub joins
    // those threads when it is destroyed.
    std::mutex mu;
    std::string received;
    bool silent = false;
    const Bytes stream = PlayableStream().bytes();
    HubStandin hub([&](int, net::TcpStream& conn, const Context& stopping) {
      std::array<uint8_t, control::kMaxTicketPreambleSize> buffer{};
      // Without a ticket the test has to wait out the whole deadline to show that nothing comes,
      // so it is kept short. With one, the deadline only limits a failure.
      conn.SetReadDeadline(Clock::now() + (ticket.empty() ? 300ms : 5s));
      size_t got = 0;
      // Without a ticket a single byte would be enough to prove the player wrong. With one, the
      // fixed head and the ticket itself are expected.
      const size_t wanted = ticket.empty() ? 1 : control::kTicketHeadSize + ticket.size();
      // TCP may deliver the preamble in pieces, so reading goes on until all of it is there, or
      // until the deadline, an error or the end of the stream.
      while (got < wanted) {
        auto n = conn.Read(std::span(buffer).subspan(got, wanted - got));
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      {
        std::lock_guard lock(mu);
        received.assign(buffer.begin(), buffer.begin() + got);
        silent = got == 0;
      }
      (void)conn.WriteAll(stream);
      // Holds the connection open; returning would close it and make the player reconnect.
      stopping.Wait();
    });
    PlayOptions options{standin_, std::nullopt, "", true};
    options.ticket = ticket;
    auto player = Player::Start(Context::Background(), hub.Address(), notes_.Callback(), options, env_);
    ASSERT_TRUE(WaitReported("mdat", 1));
    player->Stop();
    std::lock_guard lock(mu);
    if (ticket.empty()) {
      EXPECT_TRUE(silent) << received;
    } else {
      // Compares the exact bytes, so a wrong head fails as well as a wrong ticket.
      EXPECT_EQ(received, control::EncodeTicketPreamble(ticket));
    }
  }
}

TEST_F(PlayerTest, StartsAtTheFirstKeyFrameAfterTheDiscard) {
  // Every timed packet arrives 100 ms after the one before: the 8 key
  // frames after FFplay's start fall into the 900 ms discard; neither the
  // audio nor the delta frame after it can start the playback, the next
  // key frame does.
  env_.clock = SteppingClock(100ms);
  env_.timings.startup_discard = 900ms;
  StreamBuilder s;
  s.VideoConfig().AudioConfig().Frame(0, true);
  // Body sizes tell the frames apart in the report: 101 to 108 for the key frames to be discarded,
  // 99 for the delta frame that cannot start the playback, 150 for the key frame that does and 50
  // for those after it.
  for (int i = 1; i <= 8; ++i) s.Frame(i * 100000, true, 100 + i);
  s.Audio(850000);
  s.Frame(900000, false, 99).Frame(900000, true, 150);
  for (int i = 10; i <= 12; ++i) s.Frame(i * 100000, false, 50);
  HubStandin hub(HubStandin::SendAndHold(s.bytes()));
  auto player = Start(hub);
  ASSERT_TRUE(WaitReported("mdat", 2));
  player->Stop();
  std::vector<std::string> mdats;
  for (const std::string& line : Report()) {
    if (line.starts_with("mdat")) mdats.push_back(line);
  }
  // Length prefix, NAL header, body.
  EXPECT_EQ(mdats.at(0), "mdat bytes=155");
  // 4 + 1 + 50: the delta frame right after the start is passed on, so nothing more is dropped
  // once playback has begun.
  EXPECT_EQ(mdats.at(1), "mdat bytes=55");
}

TEST_F(PlayerTest, SkipsToALiveKeyFrameWhenBehind) {
  // Frames 33 ms apart arriving 100 ms apart: from the sixth on, more than
  // 350 ms behind. A key frame stamped with its arrival is live again.
  env_.clock = SteppingClock(100ms);
  StreamBuilder s;
  // The first key frame is the pre-roll and the second starts the playback, so the delay is
  // measured from time 0.
  s.VideoConfig().Frame(0, true).Frame(0, true);
  // Each frame falls about 66.7 ms further behind: frame 5 is 333 ms late and still plays, frame 6
  // is 400 ms late and starts the skip. Bodies of 61 to 69 bytes give each frame a size of its
  // own.
  for (int i = 1; i <= 9; ++i) s.Frame(i * kFrame, false, 60 + i);
  s.Frame(1000000, true, 200).Frame(1100000, false, 30);
  HubStandin hub(HubStandin::SendAndHold(s.bytes()));
  auto player = Start(hub);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("播放落後") >= 1; }));
  // 4 + 1 + 30: the last frame sent. Once it is reported, everything before it has either been
  // played or dropped, so the checks for missing frames are final.
  ASSERT_TRUE(WaitReported("mdat bytes=35"));
  player->Stop();
  // Exactly one line, although frames 7 to 9 are dropped as well: a skip is logged once and not
  // for each frame.
  EXPECT_EQ(log_.Count("播放落後 400 ms，已跳到最新畫面"), 1u) << log_.All();
  std::vector<std::string> report = Report();
  // Frames 6 to 9 never reach FFplay; the live key frame follows frame 5.
  for (int i = 6; i <= 9; ++i) EXPECT_EQ(playertest::CountPrefix(report, Sprintf("mdat bytes=%d", 65 + i)), 0u);
  EXPECT_EQ(playertest::CountPrefix(report, "mdat bytes=205"), 1u);
}

struct ExitCase {
  std::string name;
  int code;     // the stand-in's own exit code; -1: killed from outside
  bool closed;  // the viewer closed the window
  std::string logged;
};

TEST_F(PlayerTest, FFplayEnds) {
  // The logged text says 2 seconds although the fixture waits 50 ms, so it does not follow the
  // configured delay. For the killed case the text stops before the cause, because a kill ends as
  // a signal on POSIX but as exit code 1 on Windows.
  const std::vector<ExitCase> cases = {
      {"window closed", 0, true, "播放視窗被現場關閉；這條廣播不再自動跳出"},
      {"crashed", 3, false, "播放中斷（播放器異常結束：exit status 3），2 秒後重連"},
      {"killed", -1, false, "播放中斷（播放器異常結束："},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(report_);
    playertest::LogCapture log;
    playertest::NoteLog notes;
    if (c.code >= 0) {
      ASSERT_OK(sys::SetEnv("LV_STANDIN_EXIT_AFTER", "2"));
      ASSERT_OK(sys::SetEnv("LV_STANDIN_EXIT_CODE", std::to_string(c.code)));
    } else {
      ASSERT_OK(sys::UnsetEnv("LV_STANDIN_EXIT_AFTER"));
    }
    HubStandin hub(HubStandin::SendAndHold(PlayableStream().bytes()));
    PlayOptions options{standin_, std::nullopt, "", true};
    auto player = Player::Start(Context::Background(), hub.Address(), notes.Callback(), options, env_);
    if (c.code < 0) {
      // Media has arrived, so the start line with the process id is already in the report and
      // at(0) cannot throw.
      ASSERT_TRUE(WaitReported("mdat", 2));
      playertest::KillProcess(StandinPids().at(0));
    }
    if (c.closed) {
      ASSERT_TRUE(WaitUntil([&] { return notes.Count(std::string(kPlayerClosedNote), true) == 1; }))
          << log.All() << "\n"
          << fs::ReadFile(report_).value_or("");
      player->Stop();
      // A closed window is final: there is no second connection and no note about waiting.
      EXPECT_EQ(hub.Connections(), 1);
      EXPECT_EQ(notes.Count(std::string(kPlayerWaitingNote), false), 0u);
    } else {
      // The next playback starts its own FFplay.
      ASSERT_TRUE(WaitReported("start pid=", 2)) << log.All();
      player->Stop();
      EXPECT_GE(hub.Connections(), 2);
      EXPECT_GE(notes.Count(std::string(kPlayerWaitingNote), false), 1u);
      EXPECT_EQ(notes.Count(std::string(kPlayerClosedNote), true), 0u);
    }
    EXPECT_GE(log.Count(c.logged), 1u) << log.All();
    ExpectNoStandinLeft();
  }
}

struct BadCase {
  std::string name;
  // Sent in one go, with the stream header included where the case has one.
  Bytes first;        // what the first connection gets, then it is closed
  bool hold = false;  // held open instead
  std::string mode;
  std::string logged;  // part of the interruption line
};

TEST_F(PlayerTest, BadStreamsEndOnePlaybackAndReconnect) {
  // The cases that hold the connection open can end by this limit, so it is cut from 5 s to keep
  // them quick.
  env_.timings.read_limit = 500ms;
  // The shortest stream that gets as far as playing: a configuration, the pre-roll's key frame and
  // a second key frame to start with. Cases add their fault behind it, so that it strikes during
  // playback.
  const Bytes good_start = [] {
    StreamBuilder s;
    s.VideoConfig().Frame(0, true).Frame(kFrame, true);
    return s.bytes();
  }();
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes oversized_header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0};
  const Bytes cut_packet = {0x02, 0xE8, 0x03, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x65};
  StreamBuilder zero_config;
  zero_config.Packet(fvea::kFlagConfig, 0, {}).Frame(0, true);
  StreamBuilder only_audio;
  only_audio.VideoConfig().AudioConfig().Frame(0, true).Frame(kFrame, true);
  // 600 packets 21333 µs apart carry nearly 12.8 s of sound without a single picture.
  for (int i = 0; i < 600; ++i) only_audio.Audio(2 * kFrame + i * 21333);
  StreamBuilder no_audio;
  no_audio.VideoConfig().Frame(0, true).Frame(kFrame, true);

  const std::vector<BadCase> cases = {
      {"not FVEA", Bytes(40, 'x'), false, "", "讀串流表頭：fvea: 不是 Lumenvue 串流"},
      {"header cut short", Bytes{'F', 'V', 'E', 'A', 4}, false, "", "讀串流表頭："},
      {"wrong version", Bytes{'F', 'V', 'E', 'A', 9, 1, 0, 0, 0, 0, 0, 0}, false, "", "協定版本不合"},
      {"empty video configuration", zero_config.bytes(), false, "", "preview: 設定封包裡找不到 SPS/PPS"},
      {"a packet over the limit while playing", with(good_start, oversized_header), false, "",
       "fvea: 封包大小超過上限，串流已失步"},
      {"the hub stops inside a packet", with(good_start, cut_packet), false, "", "unexpected EOF"},
      {"the hub closes between packets", good_start, false, "", "（EOF）"},
      {"a silent hub", good_start, true, "", "i/o timeout"},
      {"audio only, too long", only_audio.bytes(), true, "", "太久沒有收到畫面"},
      {"audio mode without audio", no_audio.bytes(), true, "audio", "這條廣播沒有聲音，而這台設定成只出聲音"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(report_);
    playertest::LogCapture log;
    HubStandin hub([&c](int index, net::TcpStream& conn, const Context& stopping) {
      // Only the first connection gets the bad bytes. The next one just shows that the player came
      // back, and staying silent keeps it from adding the same fault again.
      if (index > 0) return stopping.Wait();  // connected, silent
      (void)conn.WriteAll(c.first);
      if (c.hold) stopping.Wait();
    });
    PlayOptions options{standin_, std::nullopt, c.mode, true};
    auto player = Player::Start(Context::Background(), hub.Address(), notes_.Callback(), options, env_);
    // The second connection is the sign that the first playback is over and its reason has been
    // logged.
    ASSERT_TRUE(WaitUntil([&] { return hub.Connections() >= 2; })) << log.All();
    player->Stop();
    EXPECT_GE(log.Count("播放中斷（"), 1u);
    EXPECT_GE(log.Count(c.logged), 1u) << log.All();
    ExpectNoStandinLeft();
  }
}

TEST_F(PlayerTest, StopEndsEverythingAtOnce) {
  // A playing stand-in that would never end by itself, and a player that
  // is in the middle of a reconnect wait: Stop ends both.
  ASSERT_OK(sys::SetEnv("LV_STANDIN_IGNORE_EOF", "1"));
  HubStandin hub(HubStandin::SendAndHold(PlayableStream().bytes()));
  auto player = Start(hub);
  ASSERT_TRUE(WaitReported("mdat", 2));
  player->Stop();
  ExpectNoStandinLeft();
  const size_t notes = notes_.Notes().size();
  // A second Stop is allowed and does nothing: it adds no notification.
  player->Stop();
  EXPECT_EQ(notes_.Notes().size(), notes);

  // An hour is far beyond any test's patience: the last Stop returns in time only if it wakes the
  // player from this wait.
  env_.timings.reconnect_delay = std::chrono::hours(1);
  // Accepts and then closes at once, as the serve function returns without sending anything; the
  // player sees a stream that ends before its header.
  HubStandin refusing([](int, net::TcpStream&, const Context&) {});
  auto waiting = Start(refusing);
  ASSERT_TRUE(WaitUntil([&] { return notes_.Count(std::string(kPlayerWaitingNote), false) >= 1; }));
  waiting->Stop();
}

}  // namespace
}  // namespace lv::node
