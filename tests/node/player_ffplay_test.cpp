// The player with Debian's real FFplay on a private X display (Xvfb): a
// stand-in for the hub streams real FFmpeg output over loopback at its
// own pace. Skipped, saying why, when FFmpeg, FFplay, Xvfb or xdotool is
// missing.
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "media_tools.h"
#include "node/player.h"
#include "platform/sys.h"
#include "player_media.h"
#include "player_support.h"
#include "support/support.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;
using playertest::HubStandin;
using playertest::WaitUntil;

class PlayerFFplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = mediatest::MissingTools({"ffmpeg", "ffplay", "Xvfb", "xdotool"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string error;
    const std::string ts = mediatest::MakeTs("player", {}, error, 10);
    ASSERT_FALSE(ts.empty()) << error;
    const std::vector<uint8_t> bytes = mediatest::ReadFile(ts);
    fvea::MemoryReader reader(bytes);
    playertest::MediaPackets media = playertest::PacketsFromTs(reader);
    ASSERT_EQ(media.error, "");
    packets_ = std::move(media.packets);
    display_ = std::make_unique<mediatest::VirtualDisplay>();
    if (display_->name().empty()) GTEST_SKIP() << "Xvfb did not start";
    saved_display_ = sys::GetEnv("DISPLAY");
    ASSERT_OK(sys::SetEnv("DISPLAY", display_->name()));
    // No sound card here; FFplay plays the sound into nothing.
    ASSERT_OK(sys::SetEnv("SDL_AUDIODRIVER", "dummy"));
    ffplay_ = FindFFplay("");
    env_.timings.reconnect_delay = 200ms;
    env_.stats = true;
    env_.keep_on_top = [this](int pid, const Context& stop, PlacementTimings) {
      {
        std::lock_guard lock(pids_mu_);
        pids_.push_back(pid);
      }
      stop.Wait();
    };
  }
  void TearDown() override {
    if (saved_display_) (void)sys::SetEnv("DISPLAY", *saved_display_);
    (void)sys::UnsetEnv("SDL_AUDIODRIVER");
  }

  // Streams the packets at their own pace, over and over with the times
  // carried on, until `stopping` or until `limit` of media has been sent.
  HubStandin::Serve Paced(Clock::duration limit = 1h) {
    return [this, limit](int, net::TcpStream& conn, const Context& stopping) {
      fvea::ByteWriterOf out(conn);
      if (fvea::WriteStreamHeader(out, fvea::StreamHeader{fvea::kProtocolVersion, fvea::kCodecH264, 320, 240, 30})) {
        return;
      }
      const uint64_t base = packets_.front().pts;
      const uint64_t span = packets_.back().pts - base + 33333;
      const Clock::time_point start = Clock::now();
      for (uint64_t offset = 0;; offset += span) {
        for (const fvea::Packet& p : packets_) {
          const uint64_t pts = p.pts + offset;
          const auto at = std::chrono::microseconds(pts > base ? pts - base : 0);
          if (at > limit) return;
          if (stopping.WaitFor(start + at - Clock::now())) return;
          if (fvea::WritePacket(out, p.flags, pts, p.data)) return;
        }
      }
    };
  }

  std::vector<int> Pids() {
    std::lock_guard lock(pids_mu_);
    return pids_;
  }

  std::vector<std::string> Windows() {
    mediatest::RunResult r = mediatest::Run({"xdotool", "search", "--name", "Lumenvale"}, {});
    std::vector<std::string> ids;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) ids.push_back(r.out.substr(start, end - start));
    }
    return ids;
  }

  std::vector<fvea::Packet> packets_;
  std::unique_ptr<mediatest::VirtualDisplay> display_;
  std::optional<std::string> saved_display_;
  std::string ffplay_;
  PlayerEnvironment env_;
  std::mutex pids_mu_;
  std::vector<int> pids_;  // of every FFplay started
  playertest::LogCapture log_;
  playertest::NoteLog notes_;
};

// Statistics that only a decoding FFplay prints.
bool Playing(playertest::LogCapture& log) { return log.Count("ffplay：") > 0 && log.Count("fd=") > 0; }

TEST_F(PlayerFFplayTest, PlaysAndEndsForGoodWhenTheWindowIsClosed) {
  HubStandin hub(Paced());
  auto player = Player::Start(Context::Background(), hub.Address(), notes_.Callback(),
                              PlayOptions{ffplay_, std::nullopt, "", true}, env_);
  ASSERT_TRUE(WaitUntil([&] { return Playing(log_); })) << log_.All();
  EXPECT_EQ(notes_.Count("", false), 1u);
  std::vector<std::string> windows;
  ASSERT_TRUE(WaitUntil([&] { return !(windows = Windows()).empty(); }));
  // The viewer closes FFplay the way FFplay offers (Escape, like its
  // close button, ends it with status 0; destroying its window from
  // outside would make it fail instead).
  (void)mediatest::Run({"xdotool", "windowfocus", windows.front()});
  mediatest::RunResult closed = mediatest::Run({"xdotool", "key", "--window", windows.front(), "Escape"});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  ASSERT_TRUE(WaitUntil([&] { return notes_.Count(std::string(kPlayerClosedNote), true) == 1; })) << log_.All();
  player->Stop();
  EXPECT_EQ(log_.Count("播放視窗被現場關閉；這條廣播不再自動跳出"), 1u);
  EXPECT_EQ(log_.Count("播放中斷"), 0u) << log_.All();
  EXPECT_EQ(hub.Connections(), 1);
  for (int pid : Pids()) EXPECT_TRUE(playertest::ProcessGone(pid));
}

TEST_F(PlayerFFplayTest, ReconnectsWhenTheHubDrops) {
  // Each connection carries 3 seconds and is then closed by the hub.
  HubStandin hub(Paced(3s));
  auto player = Player::Start(Context::Background(), hub.Address(), notes_.Callback(),
                              PlayOptions{ffplay_, std::nullopt, "", true}, env_);
  ASSERT_TRUE(WaitUntil([&] { return notes_.Count("", false) >= 2; }, 60s)) << log_.All();
  player->Stop();
  EXPECT_GE(log_.Count("播放中斷（EOF），2 秒後重連"), 1u) << log_.All();
  EXPECT_GE(notes_.Count(std::string(kPlayerWaitingNote), false), 1u);
  EXPECT_GE(hub.Connections(), 2);
  EXPECT_GE(Pids().size(), 2u);
  for (int pid : Pids()) EXPECT_TRUE(playertest::ProcessGone(pid));
}

TEST_F(PlayerFFplayTest, ReconnectsWhenFFplayIsKilled) {
  HubStandin hub(Paced());
  auto player = Player::Start(Context::Background(), hub.Address(), notes_.Callback(),
                              PlayOptions{ffplay_, std::nullopt, "video", true}, env_);
  ASSERT_TRUE(WaitUntil([&] { return Playing(log_) && Pids().size() == 1; })) << log_.All();
  playertest::KillProcess(Pids().front());
  ASSERT_TRUE(WaitUntil([&] { return notes_.Count("", false) >= 2; }, 60s)) << log_.All();
  player->Stop();
  EXPECT_EQ(log_.Count("播放中斷（播放器異常結束：ended by a signal），2 秒後重連"), 1u) << log_.All();
  EXPECT_EQ(notes_.Count(std::string(kPlayerClosedNote), true), 0u);
  EXPECT_EQ(hub.Connections(), 2);
  for (int pid : Pids()) EXPECT_TRUE(playertest::ProcessGone(pid));
}

}  // namespace
}  // namespace lv::node
