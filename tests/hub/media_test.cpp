// The media plane over loopback: sources on the ingest port, receivers on
// the stream port and subscriptions, hostile pushers and receivers.
#include "hub/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "control/ticket.h"
#include "fvea/fvea.h"
#include "media_tools.h"
#include "platform/net.h"
#include "support/support.h"
#include "tsdemux/demuxer.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;

// Far from the product's range, so that a hub running on this machine
// does not meet the tests.
MediaOptions TestOptions() {
  MediaOptions options;
  options.ports = PortRange{41200, 41399};
  options.bind_host = "127.0.0.1";
  return options;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Polls `condition` until it holds or `limit` passes.
template <class Fn>
bool WaitUntil(Fn condition, Clock::duration limit = 10s) {
  const Clock::time_point end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tickets the tests grant: the source's, and receivers' enough for
// every receiver of a test to have its own.
const std::string kSourceTicket = "source-ticket-0123456789";
constexpr size_t kReceiverTickets = 64;
std::string ReceiverTicket(size_t i) { return Sprintf("receiver-ticket-%04d", i % kReceiverTickets); }
std::vector<std::string> ReceiverTickets() {
  std::vector<std::string> tickets;
  for (size_t i = 0; i < kReceiverTickets; ++i) tickets.push_back(ReceiverTicket(i));
  return tickets;
}
// The next receiver ticket, round the granted ones.
std::string NextReceiverTicket() {
  static std::atomic<size_t> next{0};
  return ReceiverTicket(next++);
}

// Lets the source at `address` and every test receiver onto the route.
void Grant(MediaPlane& plane, const std::string& route, const std::string& address = "127.0.0.1") {
  plane.AllowSource(route, address, kSourceTicket);
  plane.SetReceiverTickets(route, ReceiverTickets());
}

std::unique_ptr<MediaSubscription> Subscribe(MediaPlane& plane, const std::string& route) {
  auto subscription = plane.Subscribe(route, ReceiverTicket(0), *net::IpAddress::Parse("127.0.0.1"));
  EXPECT_TRUE(subscription.ok()) << subscription.error().message();
  return subscription.ok() ? std::move(subscription).value() : nullptr;
}

using SocketReader = fvea::ByteReaderOf<net::TcpStream>;
using SocketWriter = fvea::ByteWriterOf<net::TcpStream>;

// A stream with recognisable packets: every video payload carries its
// frame number after a four-byte start code and the NAL header, every
// keyframe-group starts at a multiple of kGroup.
constexpr uint64_t kGroup = 5;
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50};
const std::vector<uint8_t> kPps = {0x68, 0xeb, 0xe3, 0xcb};
const std::vector<uint8_t> kAsc = {0x11, 0x90};

fvea::StreamHeader TestHeader(uint16_t width = 320) {
  fvea::StreamHeader header;
  header.width = width;
  header.height = 240;
  header.fps = 30;
  return header;
}

std::vector<uint8_t> VideoPayload(uint64_t frame, size_t size) {
  std::vector<uint8_t> payload(std::max<size_t>(size, 16), 0xAB);
  payload[0] = payload[1] = payload[2] = 0;
  payload[3] = 1;
  payload[4] = frame % kGroup == 0 ? 0x65 : 0x41;
  std::memcpy(payload.data() + 5, &frame, sizeof frame);
  return payload;
}

uint64_t FrameOf(const fvea::Packet& packet) {
  uint64_t frame = 0;
  if (packet.data.size() >= 13) std::memcpy(&frame, packet.data.data() + 5, sizeof frame);
  return frame;
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// A source node's side of the ingest.
class TestSource {
 public:
  static Result<std::unique_ptr<TestSource>> Dial(uint16_t port, const std::string& ticket = kSourceTicket) {
    LV_ASSIGN_OR_RETURN(net::TcpStream stream, net::TcpStream::Dial(Context::Background(), Loopback(port), 5s));
    if (!ticket.empty()) LV_TRY(stream.WriteAll(control::EncodeTicketPreamble(ticket)));
    return std::unique_ptr<TestSource>(new TestSource(std::move(stream)));
  }

  Error Raw(std::span<const uint8_t> bytes) { return stream_.WriteAll(bytes); }
  Error Header(const fvea::StreamHeader& header = TestHeader()) { return fvea::WriteStreamHeader(out_, header); }
  Error Send(uint8_t flags, uint64_t pts, std::span<const uint8_t> payload) {
    return fvea::WritePacket(out_, flags, pts, payload);
  }
  Error Configs() {
    LV_TRY(Send(fvea::kFlagConfig, 0, fvea::VideoConfigPayload(kSps, kPps)));
    return Send(fvea::kFlagConfig | fvea::kFlagAudio, 0, fvea::AudioConfigPayload(48000, 2, kAsc));
  }
  // A video frame (a keyframe at the start of each group) followed by an
  // audio frame; the PTS is the time of sending.
  Error Frame(uint64_t frame, size_t size = 2000) {
    const uint64_t now = NowMicros();
    LV_TRY(Send(frame % kGroup == 0 ? fvea::kFlagKeyframe : 0, now, VideoPayload(frame, size)));
    const std::vector<uint8_t> audio(200, static_cast<uint8_t>(frame));
    return Send(fvea::kFlagAudio, now, audio);
  }

  Result<fvea::ControlMessage> ReadControl(Clock::duration limit = 5s) {
    stream_.SetReadDeadline(Clock::now() + limit);
    SocketReader in(stream_);
    return fvea::ReadControl(in);
  }

  // Whether the hub ends the connection within `limit` (what it sends
  // before, control messages, is read and dropped).
  bool ClosedByHub(Clock::duration limit = 5s) {
    stream_.SetReadDeadline(Clock::now() + limit);
    std::array<uint8_t, 256> buffer;
    for (;;) {
      auto n = stream_.Read(buffer);
      if (!n.ok()) return !Is(n.error(), net::kErrTimeout);
      if (*n == 0) return true;
    }
  }

 private:
  explicit TestSource(net::TcpStream stream) : stream_(std::move(stream)), out_(stream_) {}
  net::TcpStream stream_;
  SocketWriter out_;
};

// A receiving node's side of the stream port.
class TestReceiver {
 public:
  static Result<std::unique_ptr<TestReceiver>> Dial(uint16_t port, const std::string& ticket = NextReceiverTicket()) {
    LV_ASSIGN_OR_RETURN(net::TcpStream stream, net::TcpStream::Dial(Context::Background(), Loopback(port), 5s));
    if (!ticket.empty()) LV_TRY(stream.WriteAll(control::EncodeTicketPreamble(ticket)));
    return std::unique_ptr<TestReceiver>(new TestReceiver(std::move(stream)));
  }

  Result<fvea::StreamHeader> Header(Clock::duration limit = 5s) {
    stream_.SetReadDeadline(Clock::now() + limit);
    return fvea::ReadStreamHeader(buffered_);
  }
  Result<fvea::Packet> Next(Clock::duration limit = 5s) {
    stream_.SetReadDeadline(Clock::now() + limit);
    LV_ASSIGN_OR_RETURN(fvea::PacketView view, reader_.ReadPacket());
    return view.ToPacket();
  }
  void Close() { stream_.Close(); }

 private:
  explicit TestReceiver(net::TcpStream stream)
      : stream_(std::move(stream)), socket_(stream_), buffered_(socket_, 64 * 1024), reader_(buffered_) {}
  net::TcpStream stream_;
  SocketReader socket_;
  fvea::BufferedReader buffered_;
  fvea::Reader reader_;
};

class MediaPlaneTest : public ::testing::Test {
 protected:
  void Make(MediaOptions options = TestOptions()) {
    ASSIGN_OR_FAIL(plane_, NewMediaPlane(std::move(options)));
    ASSIGN_OR_FAIL(ports_, plane_->Open("r1", RoutePorts{}));
    Grant(*plane_, "r1");
  }
  void SetUp() override { Make(); }

  bool WaitForReceivers(size_t stream_port, int subscribers = 0) {
    return WaitUntil([&] {
      const MediaStats stats = plane_->Stats("r1");
      return stats.receiver_addresses.size() == stream_port && stats.subscribers == subscribers;
    });
  }
  bool WaitForSource(bool connected) {
    return WaitUntil([&] { return plane_->Stats("r1").source_connected == connected; });
  }

  std::unique_ptr<MediaPlane> plane_;
  RoutePorts ports_;
};

// What a consumer saw, in the terms of the checks below.
struct Seen {
  bool header = false;
  std::vector<std::string> kinds;  // "vconf", "aconf", "key", "video", "audio"
  std::vector<uint64_t> frames;    // video frame numbers in order
};

void Note(Seen& seen, const fvea::Packet& p) {
  if (p.IsConfig()) {
    seen.kinds.push_back(p.IsAudio() ? "aconf" : "vconf");
  } else if (p.IsAudio()) {
    seen.kinds.push_back("audio");
  } else {
    seen.kinds.push_back(p.IsKeyframe() ? "key" : "video");
    seen.frames.push_back(FrameOf(p));
  }
}

// ---------------------------------------------------------------------------
// Ports

TEST(MediaPlanePorts, PreferredPortsFirstThenFreeOnesInTheRange) {
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(TestOptions()));
  ASSIGN_OR_FAIL(RoutePorts first, plane->Open("a", RoutePorts{}));
  EXPECT_NE(first.ingest, first.stream);
  // Opening again answers the same ports.
  ASSIGN_OR_FAIL(RoutePorts again, plane->Open("a", RoutePorts{1, 2}));
  EXPECT_EQ(again, first);
  // Another route cannot have them while the first holds them.
  ASSIGN_OR_FAIL(RoutePorts other, plane->Open("b", first));
  EXPECT_NE(other.ingest, first.ingest);
  EXPECT_NE(other.stream, first.stream);
  EXPECT_NE(other.ingest, first.stream);
  // Once closed, a route preferring them gets them back (a restart).
  plane->Close("a");
  ASSIGN_OR_FAIL(RoutePorts back, plane->Open("c", first));
  EXPECT_EQ(back, first);
  // A port held outside the plane is passed over.
  ASSIGN_OR_FAIL(net::TcpListener busy, net::TcpListener::Listen("127.0.0.1:0"));
  const uint16_t outside = busy.LocalEndpoint().port;
  ASSIGN_OR_FAIL(RoutePorts outside_range, plane->Open("d", RoutePorts{outside, outside}));
  EXPECT_GE(outside_range.ingest, 41200);
  EXPECT_LE(outside_range.stream, 41399);
  // Unknown routes are fine everywhere.
  plane->Close("nothing");
  Grant(*plane, "nothing");
  EXPECT_FALSE(plane->Stats("nothing").source_connected);
  EXPECT_TRUE(
      Is(plane->Subscribe("nothing", ReceiverTicket(0), net::IpAddress::V4(127, 0, 0, 1)).error(), kErrNoMediaRoute));
}

TEST(MediaPlanePorts, RangeTooSmallIsAnErrorAndLeavesNothingOpen) {
  ASSIGN_OR_FAIL(net::TcpListener probe, net::TcpListener::Listen("127.0.0.1:0"));
  const uint16_t port = probe.LocalEndpoint().port;
  probe.Close();
  MediaOptions options = TestOptions();
  options.ports = PortRange{port, port};
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(options));
  EXPECT_FALSE(plane->Open("a", RoutePorts{}).ok());
  // The one port was given back: a listener of our own can take it.
  EXPECT_OK(net::TcpListener::Listen(Loopback(port)));
  options.ports = PortRange{10, 9};
  EXPECT_FALSE(NewMediaPlane(options).ok());
}

// ---------------------------------------------------------------------------
// What a receiver gets when it joins

TEST_F(MediaPlaneTest, ReceiverJoiningMidStreamGetsHeaderConfigsThenAKeyframeAndTheSourceIsAskedForOne) {
  // Joined before the source, so that it asks for no keyframe: once it has
  // frame 6, the hub has handed frame 6 out.
  auto watcher = Subscribe(*plane_, "r1");
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Header());
  ASSERT_OK(source->Configs());
  uint64_t frame = 0;
  for (; frame < 7; ++frame) ASSERT_OK(source->Frame(frame));
  for (;;) {
    CancelSource limit(Context::Background(), 5s);
    ASSIGN_OR_FAIL(MediaItem item, watcher->Next(limit.context()));
    if (!item.header && item.packet.IsVideo() && !item.packet.IsConfig() && FrameOf(item.packet) == 6) break;
  }

  ASSIGN_OR_FAIL(auto receiver, TestReceiver::Dial(ports_.stream));
  ASSERT_TRUE(WaitForReceivers(1, 1));
  ASSIGN_OR_FAIL(fvea::ControlMessage control, source->ReadControl());
  EXPECT_EQ(control.type, fvea::kControlRequestIdr);
  EXPECT_EQ(control.value, 1u);
  for (; frame < 17; ++frame) ASSERT_OK(source->Frame(frame));

  ASSIGN_OR_FAIL(fvea::StreamHeader header, receiver->Header());
  EXPECT_EQ(header.width, 320);
  EXPECT_EQ(header.height, 240);
  Seen seen;
  while (seen.frames.size() < 7) {
    ASSIGN_OR_FAIL(fvea::Packet p, receiver->Next());
    Note(seen, p);
  }
  ASSERT_GE(seen.kinds.size(), 3u);
  EXPECT_EQ(seen.kinds[0], "vconf");
  EXPECT_EQ(seen.kinds[1], "aconf");
  EXPECT_EQ(seen.kinds[2], "key") << "media starts at a keyframe, audio included";
  // Frames 7..9 went out before the join was seen through; the next group
  // starts at 10 and comes whole.
  EXPECT_EQ(seen.frames, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(MediaPlaneTest, SubscriptionAndEarlyReceiverSeeTheSameOrder) {
  // Both join before there is a source: they get its header when it comes.
  ASSIGN_OR_FAIL(auto receiver, TestReceiver::Dial(ports_.stream));
  auto subscription = Subscribe(*plane_, "r1");
  ASSERT_NE(subscription, nullptr);
  ASSERT_TRUE(WaitForReceivers(1, 1));

  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Header());
  // Media before the configuration and before a keyframe is held back.
  ASSERT_OK(source->Frame(3));
  ASSERT_OK(source->Configs());
  for (uint64_t frame = 4; frame < 12; ++frame) ASSERT_OK(source->Frame(frame));

  ASSIGN_OR_FAIL(fvea::StreamHeader header, receiver->Header());
  EXPECT_EQ(header.fps, 30);
  Seen by_port;
  while (by_port.frames.size() < 7) {
    ASSIGN_OR_FAIL(fvea::Packet p, receiver->Next());
    Note(by_port, p);
  }
  Seen by_subscription;
  while (by_subscription.frames.size() < 7) {
    CancelSource limit(Context::Background(), 5s);
    ASSIGN_OR_FAIL(MediaItem item, subscription->Next(limit.context()));
    if (item.header) {
      EXPECT_FALSE(by_subscription.header);
      by_subscription.header = true;
      continue;
    }
    Note(by_subscription, item.packet);
  }
  EXPECT_TRUE(by_subscription.header);
  const std::vector<std::string> start = {"vconf", "aconf", "key", "audio", "video"};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), by_port.kinds.begin())) << ::testing::PrintToString(by_port.kinds);
  EXPECT_EQ(by_port.kinds, by_subscription.kinds);
  EXPECT_EQ(by_port.frames, (std::vector<uint64_t>{5, 6, 7, 8, 9, 10, 11}));
}

// ---------------------------------------------------------------------------
// Fan-out

TEST(MediaPlaneFanout, OneReceiverThatNeverReadsIsDroppedAndHoldsUpNobody) {
  MediaOptions options = TestOptions();
  options.stall_limit = 1s;
  // Queues far beyond what the readers could lag on a busy machine, so
  // that any gap they see is a fault; the stuck one is dropped for its
  // silence, not for its queue.
  options.queue_bytes = 64 * 1024 * 1024;
  options.queue_packets = 1000000;
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(options));
  ASSIGN_OR_FAIL(RoutePorts ports, plane->Open("r1", RoutePorts{}));
  Grant(*plane, "r1");

  constexpr int kReaders = 8;
  ASSIGN_OR_FAIL(auto stuck, TestReceiver::Dial(ports.stream));
  std::vector<std::unique_ptr<TestReceiver>> readers;
  for (int i = 0; i < kReaders; ++i) {
    ASSIGN_OR_FAIL(auto r, TestReceiver::Dial(ports.stream));
    readers.push_back(std::move(r));
  }
  ASSERT_TRUE(WaitUntil([&] { return plane->Stats("r1").receiver_addresses.size() == kReaders + 1; }));

  std::atomic<bool> stop{false};
  std::mutex seen_mu;
  std::vector<Seen> seen(kReaders);
  std::vector<std::vector<int64_t>> delays(kReaders);
  std::vector<Error> ended(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      if (auto header = readers[i]->Header(); !header.ok()) {
        ended[i] = header.error();
        return;
      }
      while (!stop) {
        auto p = readers[i]->Next();
        if (!p.ok()) {
          ended[i] = p.error();
          return;
        }
        if (!p->IsConfig() && p->IsVideo()) delays[i].push_back(static_cast<int64_t>(NowMicros() - p->pts));
        std::lock_guard lock(seen_mu);
        Note(seen[i], *p);
      }
    });
  }

  // 8 KiB frames as fast as the source can write them, until the stuck
  // receiver is gone (its socket buffers fill first) and a little beyond.
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports.ingest));
  ASSERT_OK(source->Header());
  ASSERT_OK(source->Configs());
  uint64_t frame = 0;
  Clock::duration slowest_write{};
  const Clock::time_point give_up = Clock::now() + 60s;
  std::optional<uint64_t> dropped_at;
  while (Clock::now() < give_up) {
    const Clock::time_point before = Clock::now();
    ASSERT_OK(source->Frame(frame, 8 * 1024));
    slowest_write = std::max(slowest_write, Clock::now() - before);
    ++frame;
    if (frame % 8 == 0) {
      // Paced a little, so that the readers' delay means something.
      std::this_thread::sleep_for(2ms);
      if (!dropped_at && plane->Stats("r1").receiver_addresses.size() == kReaders) dropped_at = frame;
      if (dropped_at && frame >= *dropped_at + 3 * kGroup * 8) break;
    }
  }
  ASSERT_TRUE(dropped_at.has_value()) << "the stuck receiver was never dropped";
  const uint64_t last = frame - 1;
  // Every reader gets everything up to the last frame.
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(seen_mu);
          return !seen[i].frames.empty() && seen[i].frames.back() == last;
        },
        30s))
        << "reader " << i << ": " << ended[i].message();
  }
  stop = true;
  source.reset();  // ends the route's source; the readers' reads end with their deadline or the data
  for (auto& r : readers) r->Close();
  for (auto& t : threads) t.join();

  std::vector<int64_t> all;
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(::testing::Message() << "reader " << i);
    ASSERT_FALSE(seen[i].frames.empty());
    EXPECT_EQ(seen[i].frames.front(), 0u) << "joined before the source: the first keyframe";
    // No frame missing: every keyframe-group arrived whole.
    for (size_t k = 1; k < seen[i].frames.size(); ++k) {
      ASSERT_EQ(seen[i].frames[k], seen[i].frames[k - 1] + 1);
    }
    all.insert(all.end(), delays[i].begin(), delays[i].end());
  }
  std::sort(all.begin(), all.end());
  // Measured, not asserted: the delay of a packet from the source's write
  // to a reader's read, with the stuck receiver in place.
  std::printf("fan-out: %llu frames to %d readers; delay median %lld us, p99 %lld us; slowest source write %lld us\n",
              static_cast<unsigned long long>(frame), kReaders, static_cast<long long>(all[all.size() / 2]),
              static_cast<long long>(all[all.size() * 99 / 100]),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(slowest_write).count()));
  stuck->Close();
}

TEST(MediaPlaneFanout, ReceiverThatFallsBehindSkipsToTheNextKeyframe) {
  MediaOptions options = TestOptions();
  options.queue_packets = 8;  // a keyframe-group and a bit: 5 video and 5 audio packets don't fit
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(options));
  ASSIGN_OR_FAIL(RoutePorts ports, plane->Open("r1", RoutePorts{}));
  Grant(*plane, "r1");
  auto subscription = Subscribe(*plane, "r1");  // takes nothing for now
  // Takes everything: once it has the last packet, so has every queue.
  auto watcher = Subscribe(*plane, "r1");
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports.ingest));
  ASSERT_OK(source->Header());
  ASSERT_OK(source->Configs());
  const std::vector<uint8_t> marker(10, 1);
  std::thread watching([&] {
    for (;;) {
      CancelSource limit(Context::Background(), 10s);
      auto item = watcher->Next(limit.context());
      if (!item.ok() || (!item->header && item->packet.data == marker)) return;
    }
  });
  ScopeGuard join = [&] {
    if (watching.joinable()) watching.join();
  };
  for (uint64_t frame = 0; frame < 4 * kGroup + 2; ++frame) ASSERT_OK(source->Frame(frame));
  ASSERT_OK(source->Send(fvea::kFlagAudio, 0, marker));
  watching.join();
  Seen seen;
  bool header = false;
  for (;;) {
    CancelSource limit(Context::Background(), 2s);
    auto item = subscription->Next(limit.context());
    if (!item.ok()) break;  // nothing more for now
    if (item->header) {
      header = true;
      continue;
    }
    Note(seen, item->packet);
    if (!seen.frames.empty() && seen.frames.back() == 4 * kGroup + 1) break;
  }
  EXPECT_TRUE(header) << "a header not yet taken survives the skip";
  // What was dropped comes back as the configuration and the newest
  // keyframe-group.
  ASSERT_FALSE(seen.frames.empty());
  EXPECT_EQ(seen.frames.front() % kGroup, 0u);
  EXPECT_GT(seen.frames.front(), 0u);
  ASSERT_GE(seen.kinds.size(), 3u);
  EXPECT_EQ(seen.kinds[0], "vconf");
  EXPECT_EQ(seen.kinds[1], "aconf");
  EXPECT_EQ(seen.kinds[2], "key");
}

TEST(MediaPlaneFanout, SubscriptionThatTakesNothingIsDropped) {
  MediaOptions options = TestOptions();
  options.stall_limit = 300ms;
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(options));
  ASSIGN_OR_FAIL(RoutePorts ports, plane->Open("r1", RoutePorts{}));
  Grant(*plane, "r1");
  auto idle = Subscribe(*plane, "r1");
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports.ingest));
  ASSERT_OK(source->Header());
  ASSERT_OK(source->Configs());
  uint64_t frame = 0;
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_OK(source->Frame(frame++));
    return plane->Stats("r1").subscribers == 0;
  }));
  auto item = idle->Next(Context::Background());
  ASSERT_FALSE(item.ok());
  EXPECT_TRUE(Is(item.error(), kErrReceiverStalled)) << item.error().message();
}

// ---------------------------------------------------------------------------
// Hostile pushers

std::vector<uint8_t> HeaderBytes(uint8_t version, uint8_t codec, uint16_t width, uint16_t height, uint8_t fps) {
  return {'F',
          'V',
          'E',
          'A',
          version,
          codec,
          static_cast<uint8_t>(width),
          static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(height),
          static_cast<uint8_t>(height >> 8),
          fps,
          0};
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> WirePacket(uint8_t flags, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out;
  fvea::VectorWriter w(out);
  (void)fvea::WritePacket(w, flags, 0, payload);
  return out;
}

TEST_F(MediaPlaneTest, BadStreamsAreClosedAndThePlaneKeepsServing) {
  const std::vector<uint8_t> good = HeaderBytes(4, 1, 320, 240, 30);
  std::vector<uint8_t> too_long = {0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 8 MiB + 1
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"an HTTP request",
       {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
      {"version 3", HeaderBytes(3, 1, 320, 240, 30)},
      {"codec 2", HeaderBytes(4, 2, 320, 240, 30)},
      {"zero width", HeaderBytes(4, 1, 0, 240, 30)},
      {"65535 high", HeaderBytes(4, 1, 320, 65535, 30)},
      {"255 fps", HeaderBytes(4, 1, 320, 240, 255)},
      {"a wire packet over 8 MiB", Concat(good, too_long)},
      {"a 5000-byte configuration", Concat(good, WirePacket(fvea::kFlagConfig, std::vector<uint8_t>(5000, 7)))},
      {"a 70000-byte audio frame", Concat(good, WirePacket(fvea::kFlagAudio, std::vector<uint8_t>(70000, 7)))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSIGN_OR_FAIL(auto pusher, TestSource::Dial(ports_.ingest));
    ASSERT_OK(pusher->Raw(c.bytes));
    EXPECT_TRUE(pusher->ClosedByHub());
    EXPECT_TRUE(WaitForSource(false));
  }
  // A proper source after all that is served.
  auto subscription = Subscribe(*plane_, "r1");
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Header());
  CancelSource limit(Context::Background(), 5s);
  ASSIGN_OR_FAIL(MediaItem item, subscription->Next(limit.context()));
  EXPECT_TRUE(item.header.has_value());
}

TEST(MediaPlanePushers, OnlyOneSourceFromTheAllowedAddress) {
  std::mutex log_mu;
  std::vector<std::string> lines;
  log::Configure(log::Style{}, [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(line);
  });
  // Declared before the plane: the sink is restored once its threads are gone.
  ScopeGuard restore_log = [] { log::Configure(log::Style{}, nullptr); };
  auto count_lines = [&](std::string_view needle) {
    std::lock_guard lock(log_mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };

  MediaOptions options = TestOptions();
  options.bind_host = "";  // every address: pushers come from 127.0.0.1
  options.source_grace = 200ms;
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(options));
  ASSIGN_OR_FAIL(RoutePorts ports, plane->Open("r1", RoutePorts{}));
  plane->SetReceiverTickets("r1", ReceiverTickets());
  auto stats = [&] { return plane->Stats("r1"); };

  // Nobody allowed yet, then another computer: refused before a byte is
  // read, and the burst is logged once.
  for (const std::string allowed : {"", "192.0.2.7"}) {
    SCOPED_TRACE(allowed);
    plane->AllowSource("r1", allowed, kSourceTicket);
    for (int i = 0; i < 20; ++i) {
      ASSIGN_OR_FAIL(auto pusher, TestSource::Dial(ports.ingest));
      EXPECT_TRUE(pusher->ClosedByHub());
    }
  }
  EXPECT_EQ(count_lines("不是這條廣播的來源"), 1);

  // The allowed address, as the hub may write it.
  plane->AllowSource("r1", "::ffff:127.0.0.1", kSourceTicket);
  ASSIGN_OR_FAIL(auto first, TestSource::Dial(ports.ingest));
  ASSERT_OK(first->Header());
  ASSERT_OK(first->Configs());
  ASSERT_TRUE(WaitUntil([&] { return stats().source_connected; }));

  // A second pusher from the same address is refused after its grace.
  for (int i = 0; i < 3; ++i) {
    ASSIGN_OR_FAIL(auto second, TestSource::Dial(ports.ingest));
    ASSERT_OK(second->Header(TestHeader(640)));
    EXPECT_TRUE(second->ClosedByHub());
  }
  EXPECT_EQ(count_lines("第二個推流"), 1);
  // The first is still the source, and still heard.
  auto subscription = Subscribe(*plane, "r1");
  ASSERT_OK(first->Frame(0));
  CancelSource limit(Context::Background(), 5s);
  ASSIGN_OR_FAIL(MediaItem item, subscription->Next(limit.context()));
  ASSERT_TRUE(item.header.has_value());
  EXPECT_EQ(item.header->width, 320);

  // Allowing another computer drops the connected source.
  plane->AllowSource("r1", "192.0.2.7", kSourceTicket);
  EXPECT_TRUE(first->ClosedByHub());
  EXPECT_TRUE(WaitUntil([&] { return !stats().source_connected; }));
}

TEST(MediaPlanePushers, TheSourceOnTheHubsComputerMayPushFromAnyOfItsAddresses) {
  const auto ip = [](std::string_view text) { return *net::IpAddress::Parse(text); };
  int listed = 0;
  const auto own = [&] {
    ++listed;
    return std::vector<net::IpAddress>{ip("127.0.0.1"), ip("10.0.0.5"), ip("fd00::5")};
  };
  struct Case {
    std::string_view allowed, from;
    bool pushes;
  } cases[] = {
      {"10.0.0.9", "10.0.0.9", true},         // the source's own address
      {"127.0.0.1", "10.0.0.5", true},        // registered over loopback, pushes from the LAN
      {"10.0.0.5", "127.0.0.1", true},        // and the other way round
      {"::ffff:127.0.0.1", "fd00::5", true},  // written as IPv6
      {"127.0.0.1", "127.0.0.2", true},       // loopback is this computer whatever its address
      {"127.0.0.1", "10.0.0.9", false},       // another computer
      {"10.0.0.9", "127.0.0.1", false},       // a source elsewhere, a push from the hub's computer
      {"10.0.0.5", "fd00::5", false},         // two LAN addresses: no loopback in the pair
      {"10.0.0.9", "10.0.0.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " <- " + std::string(c.from));
    EXPECT_EQ(PushAllowed(ip(c.allowed), ip(c.from), own), c.pushes);
  }
  // The interfaces are listed only for a pair with loopback in it.
  listed = 0;
  EXPECT_FALSE(PushAllowed(ip("10.0.0.9"), ip("10.0.0.8"), own));
  EXPECT_EQ(listed, 0);
}

TEST(MediaPlanePushers, ThousandIdleConnectionsAreBoundedAndTheStreamGoesOn) {
  MediaOptions options = TestOptions();
  options.header_timeout = 1s;
  // The source is silent and the subscription unread while the flood is
  // dialled, which takes a while on a busy machine or under Wine: neither
  // may be dropped for that.
  options.source_timeout = 120s;
  options.stall_limit = 120s;
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(options));
  ASSIGN_OR_FAIL(RoutePorts ports, plane->Open("r1", RoutePorts{}));
  Grant(*plane, "r1");
  auto subscription = Subscribe(*plane, "r1");
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports.ingest));
  ASSERT_OK(source->Header());
  ASSERT_OK(source->Configs());

  std::vector<net::TcpStream> idle_pushers, idle_receivers;
  for (int i = 0; i < 1000; ++i) {
    for (auto [port, list] : {std::pair{ports.ingest, &idle_pushers}, std::pair{ports.stream, &idle_receivers}}) {
      auto s = net::TcpStream::Dial(Context::Background(), Loopback(port), 5s);
      if (s.ok()) list->push_back(std::move(s).value());
    }
  }
  // The stream goes on through the flood.
  uint64_t frame = 0;
  Seen seen;
  while (seen.frames.size() < 2 * kGroup) {
    ASSERT_OK(source->Frame(frame++));
    CancelSource limit(Context::Background(), 5s);
    for (;;) {
      ASSIGN_OR_FAIL(MediaItem item, subscription->Next(limit.context()));
      if (item.header) continue;
      Note(seen, item.packet);
      if (!item.packet.IsConfig() && item.packet.IsAudio()) break;
    }
  }
  const MediaStats stats = plane->Stats("r1");
  EXPECT_TRUE(stats.source_connected);
  // What the flood may hold is bounded by the connection limits.
  EXPECT_LE(stats.receiver_addresses.size(), options.max_receivers_per_address);
  // Idle pushers are closed once their time for a header is up; the
  // ingest then takes a new one (after the source has gone).
  std::array<uint8_t, 16> buffer;
  for (size_t i = 0; i < idle_pushers.size(); ++i) {
    idle_pushers[i].SetReadDeadline(Clock::now() + 10s);
    auto n = idle_pushers[i].Read(buffer);
    EXPECT_TRUE(!n.ok() ? !Is(n.error(), net::kErrTimeout) : *n == 0) << i;
  }
  idle_pushers.clear();
  idle_receivers.clear();
  source.reset();
  ASSERT_TRUE(WaitUntil([&] { return !plane->Stats("r1").source_connected; }));
  ASSIGN_OR_FAIL(auto next, TestSource::Dial(ports.ingest));
  ASSERT_OK(next->Header());
  EXPECT_TRUE(WaitUntil([&] { return plane->Stats("r1").source_connected; }));
}

// ---------------------------------------------------------------------------
// Tickets

// Whether the hub closes a connection on `port` that opens with `bytes`
// (nothing at all for a silent one) without sending it anything.
bool ClosedWithoutAByte(uint16_t port, const std::string& bytes) {
  auto s = net::TcpStream::Dial(Context::Background(), Loopback(port), 5s);
  if (!s.ok()) return false;
  if (!bytes.empty() && s->WriteAll(bytes)) return false;
  s->SetReadDeadline(Clock::now() + 10s);
  std::array<uint8_t, 64> buffer;
  auto n = s->Read(buffer);
  return n.ok() ? *n == 0 : !Is(n.error(), net::kErrTimeout);
}

TEST_F(MediaPlaneTest, ReceiversAndPushersWithoutTheirTicketTakeNothing) {
  MediaOptions options = TestOptions();
  options.ticket_timeout = 300ms;
  Make(options);
  ASSIGN_OR_FAIL(RoutePorts other, plane_->Open("r2", RoutePorts{}));
  (void)other;
  plane_->SetReceiverTickets("r2", {"other-route-ticket-0000"});
  ASSIGN_OR_FAIL(auto watcher, TestReceiver::Dial(ports_.stream));
  ASSERT_TRUE(WaitForReceivers(1));
  const std::string granted = control::EncodeTicketPreamble(ReceiverTicket(1));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"silent", ""},
      {"a stream header instead", std::string("FVEA\x04\x01\x40\x01\xf0\x00\x1e\x00", 12)},
      {"a wrong ticket", control::EncodeTicketPreamble(std::string(24, 'x'))},
      {"another route's ticket", control::EncodeTicketPreamble("other-route-ticket-0000")},
      {"a granted ticket cut short", granted.substr(0, granted.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ClosedWithoutAByte(ports_.stream, c.bytes));
    EXPECT_TRUE(ClosedWithoutAByte(ports_.ingest, c.bytes));
  }
  // Neither port takes the other's tickets.
  EXPECT_TRUE(ClosedWithoutAByte(ports_.stream, control::EncodeTicketPreamble(kSourceTicket)));
  EXPECT_TRUE(ClosedWithoutAByte(ports_.ingest, granted));
  EXPECT_EQ(plane_->Stats("r1").receiver_addresses.size(), 1u);
  EXPECT_FALSE(plane_->Stats("r1").source_connected);
  EXPECT_TRUE(
      Is(plane_->Subscribe("r1", "other-route-ticket-0000", net::IpAddress::V4(127, 0, 0, 1)).error(), kErrBadTicket));
  EXPECT_TRUE(Is(plane_->Subscribe("r1", "", net::IpAddress::V4(127, 0, 0, 1)).error(), kErrBadTicket));

  // With their tickets, the source pushes and the receiver gets it.
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Header());
  ASSERT_TRUE(WaitForSource(true));
  ASSIGN_OR_FAIL(fvea::StreamHeader header, watcher->Header());
  EXPECT_EQ(header.width, 320);
}

// A ticket dies with its assignment: the receiver that came with it is
// ended and cannot come back with it; a source given a new ticket loses
// the connection it made with the old one.
TEST_F(MediaPlaneTest, WithdrawnTicketsEndWhatCameWithThem) {
  ASSIGN_OR_FAIL(auto kept, TestReceiver::Dial(ports_.stream, ReceiverTicket(1)));
  ASSIGN_OR_FAIL(auto dropped, TestReceiver::Dial(ports_.stream, ReceiverTicket(2)));
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Header());
  ASSERT_TRUE(WaitForReceivers(2));
  ASSERT_TRUE(WaitForSource(true));
  ASSERT_OK(kept->Header());
  ASSERT_OK(dropped->Header());

  plane_->SetReceiverTickets("r1", {ReceiverTicket(1)});
  auto after = dropped->Next(5s);
  ASSERT_FALSE(after.ok());
  EXPECT_FALSE(Is(after.error(), net::kErrTimeout)) << after.error().message();
  EXPECT_TRUE(WaitForReceivers(1));
  EXPECT_TRUE(ClosedWithoutAByte(ports_.stream, control::EncodeTicketPreamble(ReceiverTicket(2))));
  ASSERT_OK(source->Configs());
  ASSIGN_OR_FAIL(fvea::Packet config, kept->Next());
  EXPECT_TRUE(config.IsConfig());

  plane_->AllowSource("r1", "127.0.0.1", "the-next-source-ticket");
  EXPECT_TRUE(source->ClosedByHub());
  EXPECT_TRUE(WaitForSource(false));
  ASSIGN_OR_FAIL(auto old_ticket, TestSource::Dial(ports_.ingest));
  EXPECT_TRUE(old_ticket->ClosedByHub());
  ASSIGN_OR_FAIL(auto next, TestSource::Dial(ports_.ingest, "the-next-source-ticket"));
  ASSERT_OK(next->Header());
  EXPECT_TRUE(WaitForSource(true));
}

// One ticket holds a few stream-port slots at most, wherever its holder
// connects from: a player and the one that replaces it.
TEST_F(MediaPlaneTest, OneTicketHoldsFewSlots) {
  MediaOptions options = TestOptions();
  options.max_receivers_per_ticket = 2;
  Make(options);
  std::vector<std::unique_ptr<TestReceiver>> held;
  for (int i = 0; i < 2; ++i) {
    ASSIGN_OR_FAIL(auto receiver, TestReceiver::Dial(ports_.stream, ReceiverTicket(5)));
    held.push_back(std::move(receiver));
  }
  ASSERT_TRUE(WaitForReceivers(2));
  EXPECT_TRUE(ClosedWithoutAByte(ports_.stream, control::EncodeTicketPreamble(ReceiverTicket(5))));
  ASSIGN_OR_FAIL(auto other, TestReceiver::Dial(ports_.stream, ReceiverTicket(6)));
  EXPECT_TRUE(WaitForReceivers(3));
}

// Subscriptions count per computer as the ports do: an IPv6 /64 is one.
TEST_F(MediaPlaneTest, SubscriptionsAreLimitedPerComputer) {
  MediaOptions options = TestOptions();
  options.max_receivers_per_address = 2;
  Make(options);
  const auto ip = [](std::string_view text) { return *net::IpAddress::Parse(text); };
  std::vector<std::unique_ptr<MediaSubscription>> held;
  for (const char* from : {"2001:db8:1:2::1", "2001:db8:1:2::2"}) {
    ASSIGN_OR_FAIL(auto subscription, plane_->Subscribe("r1", ReceiverTicket(0), ip(from)));
    held.push_back(std::move(subscription));
  }
  EXPECT_TRUE(Is(plane_->Subscribe("r1", ReceiverTicket(0), ip("2001:db8:1:2:ffff::3")).error(), kErrTooManyReceivers));
  ASSIGN_OR_FAIL(auto elsewhere, plane_->Subscribe("r1", ReceiverTicket(0), ip("2001:db8:1:3::1")));
  EXPECT_NE(elsewhere, nullptr);
}

#if defined(__linux__)
// A raw connection from `from` (Linux answers every 127.x address on
// loopback) that stays silent until the test ends.
class SilentPeer {
 public:
  SilentPeer(const std::string& from, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    // A full backlog makes a connect wait; it may not wait long.
    const timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Whether the hub has closed the connection (or it never opened).
  bool Closed() const {
    if (fd_ < 0) return true;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

 private:
  int fd_ = -1;
};

// Eight addresses of one attacker keep the stream port full of silent
// connections all along, dialling again for every one that is closed; thirty receivers with their tickets still get in
// and all get the stream.
TEST(MediaPlaneTickets, SilentConnectionsFromManyAddressesLockNobodyOut) {
  MediaOptions options = TestOptions();
  options.bind_host = "";  // every address: the attackers come from 127.0.0.2 and up
  options.ticket_timeout = 2s;
  ASSIGN_OR_FAIL(auto plane, NewMediaPlane(options));
  ASSIGN_OR_FAIL(RoutePorts ports, plane->Open("r1", RoutePorts{}));
  Grant(*plane, "r1");

  // Each address holds 64 silent connections and dials again at once for
  // every one the hub closes.
  constexpr int kAddresses = 8;
  constexpr size_t kPerAddress = 64;
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::thread attacker([&] {
    std::vector<std::vector<std::unique_ptr<SilentPeer>>> held(kAddresses);
    const Clock::time_point end = Clock::now() + 120s;
    while (!stop && Clock::now() < end) {
      for (int a = 0; a < kAddresses && !stop; ++a) {
        std::erase_if(held[a], [](const auto& peer) { return peer->Closed(); });
        while (held[a].size() < kPerAddress && !stop) {
          held[a].push_back(std::make_unique<SilentPeer>("127.0.0." + std::to_string(a + 2), ports.stream));
          attempts++;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  ScopeGuard stop_attacker = [&] {
    stop = true;
    attacker.join();
  };
  ASSERT_TRUE(WaitUntil([&] { return attempts > static_cast<int>(kAddresses * kPerAddress); }, 60s));

  constexpr size_t kReceivers = 30;
  std::vector<std::unique_ptr<TestReceiver>> receivers;
  for (size_t i = 0; i < kReceivers; ++i) {
    ASSIGN_OR_FAIL(auto receiver, TestReceiver::Dial(ports.stream, ReceiverTicket(i)));
    receivers.push_back(std::move(receiver));
    ASSERT_TRUE(WaitUntil([&] { return plane->Stats("r1").receiver_addresses.size() == i + 1; }, 30s)) << i;
  }
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports.ingest));
  ASSERT_OK(source->Header());
  ASSERT_OK(source->Configs());
  for (uint64_t frame = 0; frame < kGroup; ++frame) ASSERT_OK(source->Frame(frame));
  for (size_t i = 0; i < kReceivers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_OK(receivers[i]->Header(30s));
    bool keyframe = false;
    while (!keyframe) {
      ASSIGN_OR_FAIL(fvea::Packet packet, receivers[i]->Next(30s));
      keyframe = packet.IsVideo() && packet.IsKeyframe() && !packet.IsConfig();
    }
  }
  const MediaStats stats = plane->Stats("r1");
  EXPECT_EQ(stats.receiver_addresses.size(), kReceivers);
  for (const std::string& address : stats.receiver_addresses) EXPECT_EQ(address, "127.0.0.1");
}
#endif

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(MediaPlaneTest, CloseEndsEverythingOfTheRoutePromptly) {
  ASSIGN_OR_FAIL(auto receiver, TestReceiver::Dial(ports_.stream));
  auto subscription = Subscribe(*plane_, "r1");
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Header());
  ASSERT_TRUE(WaitForSource(true));
  ASSIGN_OR_FAIL(auto idle_pusher, TestSource::Dial(ports_.ingest));
  ASSERT_TRUE(WaitForReceivers(1, 1));
  ASSERT_OK(receiver->Header());

  // A consumer blocked in Next when the route goes.
  Error next_error;
  std::thread consumer([&] {
    for (;;) {
      auto item = subscription->Next(Context::Background());
      if (!item.ok()) {
        next_error = item.error();
        return;
      }
    }
  });
  const Clock::time_point before = Clock::now();
  plane_->Close("r1");
  const auto took = Clock::now() - before;
  consumer.join();
  EXPECT_TRUE(Is(next_error, kErrRouteClosed)) << next_error.message();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(source->ClosedByHub(1s));
  EXPECT_TRUE(idle_pusher->ClosedByHub(1s));
  auto after = receiver->Next(1s);
  ASSERT_FALSE(after.ok());
  EXPECT_FALSE(Is(after.error(), net::kErrTimeout));
  EXPECT_TRUE(
      Is(plane_->Subscribe("r1", ReceiverTicket(0), net::IpAddress::V4(127, 0, 0, 1)).error(), kErrNoMediaRoute));
  EXPECT_FALSE(net::TcpStream::Dial(Context::Background(), Loopback(ports_.ingest), 1s).ok());
  // A subscription outliving the plane ends too.
  ASSIGN_OR_FAIL(ports_, plane_->Open("r2", RoutePorts{}));
  Grant(*plane_, "r2");
  auto orphan = Subscribe(*plane_, "r2");
  plane_.reset();
  EXPECT_FALSE(orphan->Next(Context::Background()).ok());
}

TEST_F(MediaPlaneTest, NewSourceRunRestartsStreamPortReceiversAndTellsSubscribers) {
  ASSIGN_OR_FAIL(auto receiver, TestReceiver::Dial(ports_.stream));
  auto subscription = Subscribe(*plane_, "r1");
  ASSERT_TRUE(WaitForReceivers(1, 1));
  auto run = [&](uint16_t width) {
    ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
    ASSERT_OK(source->Header(TestHeader(width)));
    ASSERT_OK(source->Configs());
    for (uint64_t frame = 0; frame < 3; ++frame) ASSERT_OK(source->Frame(frame));
    // The consumer's view of the run: its header, configs, a keyframe.
    CancelSource limit(Context::Background(), 5s);
    std::vector<std::string> kinds;
    while (kinds.size() < 4) {
      ASSIGN_OR_FAIL(MediaItem item, subscription->Next(limit.context()));
      if (item.header) {
        EXPECT_EQ(item.header->width, width);
        kinds.push_back("header");
      } else if (kinds.empty()) {
        continue;  // the end of the run before, if it was not all taken
      } else {
        Seen seen;
        Note(seen, item.packet);
        kinds.push_back(seen.kinds[0]);
      }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"header", "vconf", "aconf", "key"}));
  };
  run(320);
  ASSIGN_OR_FAIL(fvea::StreamHeader header, receiver->Header());
  EXPECT_EQ(header.width, 320);
  run(640);
  // The stream-port receiver had the old header: its connection ends
  // after what it was sent, so that the player starts over.
  Error end;
  for (int i = 0; i < 100 && !end; ++i) end = receiver->Next().error();
  EXPECT_FALSE(Is(end, net::kErrTimeout)) << end.message();
  EXPECT_TRUE(WaitForReceivers(0, 1));
}

TEST_F(MediaPlaneTest, BitrateCountsPayloadOverTheLastSecond) {
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Header());
  const std::vector<uint8_t> payload(10000, 1);
  for (int i = 0; i < 10; ++i) ASSERT_OK(source->Send(i == 0 ? fvea::kFlagKeyframe : 0, i, payload));
  ASSERT_TRUE(WaitUntil([&] { return plane_->Stats("r1").bitrate == 800000; }, 1s)) << plane_->Stats("r1").bitrate;
  EXPECT_TRUE(WaitUntil([&] { return plane_->Stats("r1").bitrate == 0; }, 5s));
  EXPECT_TRUE(plane_->Stats("r1").source_connected);
}

// ---------------------------------------------------------------------------
// A real stream: FFmpeg's output through the project's demuxer, pushed
// over loopback, one receiver's stream rewrapped and decoded.

std::vector<uint8_t> TsToFvea(const std::vector<uint8_t>& ts, fvea::StreamHeader header) {
  std::vector<uint8_t> out;
  fvea::VectorWriter w(out);
  (void)fvea::WriteStreamHeader(w, header);
  fvea::MemoryReader in(ts);
  tsdemux::Demuxer demuxer(in);
  bool video_config = false, audio_config = false;
  for (;;) {
    auto unit = demuxer.ReadUnit();
    if (!unit.ok()) break;
    if (unit->video) {
      if (!video_config) {
        if (!demuxer.sps() || !demuxer.pps()) continue;
        (void)fvea::WritePacket(w, fvea::kFlagConfig, unit->pts,
                                fvea::VideoConfigPayload(*demuxer.sps(), *demuxer.pps()));
        video_config = true;
      }
      (void)fvea::WritePacket(w, unit->key ? fvea::kFlagKeyframe : 0, unit->pts, unit->data);
    } else {
      const auto& config = demuxer.audio_config();
      if (!audio_config) {
        if (!config) continue;
        (void)fvea::WritePacket(w, fvea::kFlagConfig | fvea::kFlagAudio, unit->pts,
                                fvea::AudioConfigPayload(static_cast<uint32_t>(config->sample_rate),
                                                         static_cast<uint8_t>(config->channels), config->asc));
        audio_config = true;
      }
      (void)fvea::WritePacket(w, fvea::kFlagAudio, unit->pts, unit->data);
    }
  }
  return out;
}

TEST_F(MediaPlaneTest, RealStreamRelayedToAReceiverDecodes) {
#ifndef LV_STREAM_TOOL
  GTEST_SKIP() << "lumenvale-stream is not built here";
#else
  const std::string missing = mediatest::MissingTools({"ffmpeg", "ffprobe"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string error;
  const std::string ts = mediatest::MakeTs("hub-media", {}, error);
  ASSERT_FALSE(ts.empty()) << error;
  const std::vector<uint8_t> fvea_stream = TsToFvea(mediatest::ReadFile(ts), TestHeader());
  // Pushed faster than real time: queues that hold it all, so that the
  // receiver never has to skip.
  MediaOptions options = TestOptions();
  options.queue_bytes = 256 * 1024 * 1024;
  options.queue_packets = 1000000;
  plane_.reset();
  Make(options);

  ASSIGN_OR_FAIL(auto receiver, TestReceiver::Dial(ports_.stream));
  ASSERT_TRUE(WaitForReceivers(1));
  ASSIGN_OR_FAIL(auto source, TestSource::Dial(ports_.ingest));
  ASSERT_OK(source->Raw(fvea_stream));
  source.reset();  // the end of the source sends what waits

  // What the receiver gets, written out as a stream of its own.
  std::vector<uint8_t> received;
  fvea::VectorWriter out(received);
  ASSIGN_OR_FAIL(fvea::StreamHeader header, receiver->Header());
  ASSERT_OK(fvea::WriteStreamHeader(out, header));
  // Count what was pushed, to know when the receiver has it all.
  size_t pushed = 0, video_pushed = 0;
  {
    fvea::MemoryReader in(fvea_stream);
    ASSERT_OK(fvea::ReadStreamHeader(in));
    fvea::Reader reader(in);
    for (auto p = reader.ReadPacket(); p.ok(); p = reader.ReadPacket()) {
      ++pushed;
      if (p->IsVideo() && !p->IsConfig()) ++video_pushed;
    }
  }
  Seen seen;
  for (size_t i = 0; i < pushed; ++i) {
    ASSIGN_OR_FAIL(fvea::Packet p, receiver->Next());
    ASSERT_OK(fvea::WritePacket(out, p.flags, p.pts, p.data));
    Note(seen, p);
  }
  // Joined before the source: everything in the source's order, which
  // sends the audio configuration with its first audio frame.
  EXPECT_EQ(seen.kinds[0], "vconf");
  EXPECT_EQ(seen.kinds[1], "key");
  const auto aconf = std::find(seen.kinds.begin(), seen.kinds.end(), "aconf");
  EXPECT_LT(aconf, std::find(seen.kinds.begin(), seen.kinds.end(), "audio"));
  EXPECT_EQ(seen.frames.size(), video_pushed);

  testing::TempDir dir;
  const std::string fvea_path = dir.Join("received.fvea");
  const std::string mp4_path = dir.Join("received.mp4");
  mediatest::WriteFile(fvea_path, received);
  mediatest::RunOptions run;
  run.stdin_file = fvea_path;
  run.stdout_file = mp4_path;
  const auto converted = mediatest::Run({LV_STREAM_TOOL, "fvea2mp4"}, run);
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  auto frames = mediatest::ProbeFrames(mp4_path, "mp4", error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(frames["video"].size(), video_pushed);
  EXPECT_GT(frames["audio"].size(), 0u);
#endif
}

}  // namespace
}  // namespace lv::hub
