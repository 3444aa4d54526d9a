// The browser stream: the page's messages from a route's items, and the
// whole path from a source on the ingest port to a WebSocket client.
#include "hub/browser_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "control/ticket.h"
#include "fvea/fvea.h"
#include "http/server.h"
#include "platform/net.h"
#include "support/support.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;

// Bytes two to four, 64 00 1f, reappear as the hex digits in "avc1.64001f" below. kOtherSps has 42
// c0 1e there, so a page that gets it must be told "avc1.42c01e".
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50};
const std::vector<uint8_t> kOtherSps = {0x67, 0x42, 0xc0, 0x1e, 0xac, 0xd9, 0x40, 0x50};
const std::vector<uint8_t> kPps = {0x68, 0xeb, 0xe3, 0xcb};
const std::vector<uint8_t> kAsc = {0x11, 0x90};
const std::string kMimeWithAudio = R"({"mime":"video/mp4; codecs=\"avc1.64001f,mp4a.40.2\""})";
const std::string kMimeVideoOnly = R"({"mime":"video/mp4; codecs=\"avc1.64001f\""})";

fvea::StreamHeader Header(uint16_t width = 320) {
  fvea::StreamHeader header;
  header.width = width;
  header.height = 240;
  header.fps = 30;
  return header;
}

// An Annex B start code, one NAL header byte and two bytes of data. The low five bits of the
// header byte give the type: 0x65 is 5, an IDR slice, and 0x41 is 1, an ordinary one.
std::vector<uint8_t> Slice(bool key) { return {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84}; }

// What a page receives, one word per message: the text itself, "init" for
// an initialisation segment, "frag" for a media fragment.
std::vector<std::string> Words(const std::vector<ws::Message>& messages) {
  std::vector<std::string> words;
  for (const ws::Message& m : messages) {
    // An MP4 box starts with four bytes of size and then four of type, hence the look at offset 4.
    // The size check comes first because compare throws when the offset lies past the end of the
    // payload.
    if (m.type == ws::kText) {
      words.push_back(m.payload);
    } else if (m.payload.size() >= 8 && m.payload.compare(4, 4, "ftyp") == 0) {
      words.push_back("init");
    } else if (m.payload.size() >= 8 && m.payload.compare(4, 4, "moof") == 0) {
      words.push_back("frag");
    } else {
      // An unexpected message still takes a place in the list, so a comparison fails on it instead
      // of passing it over.
      words.push_back("?");
    }
  }
  return words;
}

// A MediaItem is either a stream header or a packet. H makes the first kind with an empty packet,
// P the second with no header.
MediaItem H(uint16_t width = 320) { return MediaItem{Header(width), {}}; }
MediaItem P(uint8_t flags, std::vector<uint8_t> data, uint64_t pts = 0) {
  return MediaItem{std::nullopt, fvea::Packet{flags, pts, std::move(data)}};
}
// Both parameter sets travel in one config packet. Giving kOtherSps stands for an encoder that
// changed its format in mid-stream.
MediaItem VideoConfig(const std::vector<uint8_t>& sps = kSps) {
  return P(fvea::kFlagConfig, fvea::VideoConfigPayload(sps, kPps));
}
MediaItem AudioConfig() { return P(fvea::kFlagConfig | fvea::kFlagAudio, fvea::AudioConfigPayload(48000, 2, kAsc)); }
MediaItem Key(uint64_t pts = 0) { return P(fvea::kFlagKeyframe, Slice(true), pts); }
MediaItem Delta(uint64_t pts = 0) { return P(0, Slice(false), pts); }
MediaItem Audio(uint64_t pts = 0) { return P(fvea::kFlagAudio, {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c}, pts); }

TEST(PageFeed, MessagesForEachSequenceOfItems) {
  // A pair is the MIME text and the init segment, and both wait for a keyframe. After a new header
  // or a changed configuration nothing goes out until the next keyframe: with the changed sets,
  // the Delta behind them yields no word and the Key yields the new pair and one "frag". Repeating
  // an equal configuration must not start this wait, or the last case would lose its second
  // "frag".
  const struct {
    const char* name;
    std::vector<MediaItem> items;
    std::vector<std::string> want;
  } kCases[] = {
      {"a stream with sound; audio before the first keyframe is left out",
       {H(), VideoConfig(), AudioConfig(), Audio(), Key(), Audio(), Delta(), Delta()},
       {kMimeWithAudio, "init", "frag", "frag", "frag"}},
      {"video only", {H(), VideoConfig(), Key(), Delta()}, {kMimeVideoOnly, "init", "frag", "frag"}},
      {"nothing before the first keyframe", {H(), VideoConfig(), Delta(), Delta()}, {}},
      {"nothing before a header", {VideoConfig(), Key(), Delta()}, {}},
      {"nothing without parameter sets", {H(), P(fvea::kFlagConfig, {0, 0, 0, 1, 0x09}), Key()}, {}},
      {"non-media packets are skipped",
       {H(), VideoConfig(), Key(), P(fvea::kFlagMeta, {1, 2, 3})},
       {kMimeVideoOnly, "init", "frag"}},
      {"a new source run: a new pair at its first keyframe",
       {H(), VideoConfig(), Key(), Delta(), H(640), Delta(), VideoConfig(), Delta(), Key()},
       {kMimeVideoOnly, "init", "frag", "frag", kMimeVideoOnly, "init", "frag"}},
      {"changed parameter sets: a new pair",
       {H(), VideoConfig(), Key(), VideoConfig(kOtherSps), Delta(), Key()},
       {kMimeVideoOnly, "init", "frag", R"({"mime":"video/mp4; codecs=\"avc1.42c01e\""})", "init", "frag"}},
      {"sound configured after the first keyframe: a new pair with it",
       {H(), VideoConfig(), Key(), AudioConfig(), Audio(), Delta(), Key(), Audio(), Delta()},
       {kMimeVideoOnly, "init", "frag", kMimeWithAudio, "init", "frag", "frag"}},
      {"the same configuration again changes nothing",
       {H(), VideoConfig(), AudioConfig(), Key(), VideoConfig(), AudioConfig(), Delta()},
       {kMimeWithAudio, "init", "frag", "frag"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A feed remembers header, configuration and whether it has started, so each case needs a new
    // one.
    PageFeed feed;
    std::vector<ws::Message> out;
    // One item may add no message, one, or three: a Key that opens a run adds the MIME text, the
    // init segment and its own fragment.
    for (const MediaItem& item : c.items) feed.Handle(item, out);
    EXPECT_EQ(Words(out), c.want);
  }
}

TEST(PageFeed, EachFragmentCarriesTheAudioSinceThePreviousFrame) {
  PageFeed feed;
  std::vector<ws::Message> out;
  for (const MediaItem& item : {H(), VideoConfig(), AudioConfig(), Key(0)}) feed.Handle(item, out);
  // The items so far already gave three messages (MIME, init, the keyframe's fragment), so what
  // follows is counted from here.
  const size_t before = out.size();
  feed.Handle(Audio(10000), out);
  feed.Handle(Audio(31333), out);
  EXPECT_EQ(out.size(), before) << "audio waits for the next video frame";
  feed.Handle(Delta(33333), out);
  ASSERT_EQ(out.size(), before + 1);
  // One message: the video fragment, then the audio one.
  const std::string& message = out.back().payload;
  size_t moofs = 0;
  // Counts the "moof" tags, stepping past each one found. Two are wanted although three packets
  // went in: the two audio packets, at 10000 and 31333, share one fragment beside the video frame
  // at 33333.
  for (size_t at = message.find("moof"); at != std::string::npos; at = message.find("moof", at + 4)) ++moofs;
  EXPECT_EQ(moofs, 2u);
}

// The path is split before it is unescaped, so "a%2Fb" is one segment and gives the id "a/b",
// while a plain "/stream/a/b" has two and gives none. An escape that is not hex gives none either.
TEST(StreamRouteId, OnlyOneEscapedSegment) {
  const struct {
    const char* path;
    std::optional<std::string> want;
  } kCases[] = {
      {"/stream/r1", "r1"},          {"/stream/%E6%95%99%E5%AE%A4", "教室"}, {"/stream/a%2Fb", "a/b"},
      {"/stream/", std::nullopt},    {"/stream/a/b", std::nullopt},          {"/stream/%zz", std::nullopt},
      {"/streams/r1", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(StreamRouteId(c.path), c.want) << c.path;
}

// ---------------------------------------------------------------------------
// Over sockets: a source, the plane, the HTTP server and a page.

const std::string kSourceTicket = "source-ticket-0123456789";
// Differs from the source's ticket, since each opens one side only: the source's is refused when a
// page brings it.
const std::string kViewerTicket = "viewer-ticket-0123456789";

// Runs the whole path in one process: Push writes a source run to the ingest port of route r1, the
// plane hands it to its subscribers, and BrowserStreamReply sends it to the page over the
// WebSocket. Source and page connect on their own sockets, so a test has to wait for the
// subscription before it counts messages.
class BrowserStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaOptions options;
    options.ports = PortRange{41400, 41599};
    options.bind_host = "127.0.0.1";
    ASSIGN_OR_FAIL(plane_, NewMediaPlane(options));
    ASSIGN_OR_FAIL(ports_, plane_->Open("r1", RoutePorts{}));
    plane_->AllowSource("r1", "127.0.0.1", kSourceTicket);
    plane_->SetReceiverTickets("r1", {kViewerTicket});
    // Port 0 lets the system pick a free port, and LocalEndpoint tells the helpers which one it
    // is.
    ASSIGN_OR_FAIL(server_, http::Server::Listen("127.0.0.1:0", http::Server::Options{}));
    // The handler runs while the server serves and uses plane_ through `this`, so the plane has to
    // stay alive until the server has stopped.
    server_->HandlePrefix("/stream/", {"GET"}, [this](const http::ServerRequest& request) {
      auto id = StreamRouteId(request.path);
      if (!id) return http::ErrorReply(404);
      return BrowserStreamReply(*plane_, *id, request);
    });
    // Serve blocks until Close is called, so it needs a thread of its own.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close makes Serve return, and only then can the join finish. Both are guarded because SetUp
  // may stop half way, before there is a server or a thread, and TearDown runs even then.
  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Dial does the WebSocket handshake, so a refused ticket or an unknown route shows up as an
  // error here. The result is returned unchecked for the tests that expect a refusal.
  Result<std::unique_ptr<ws::Conn>> Page(const std::string& route = "r1", const std::string& ticket = kViewerTicket) {
    return ws::Conn::Dial("ws://" + server_->LocalEndpoint().ToString() + "/stream/" + route + "?ticket=" + ticket, {},
                          5s);
  }

  // The status line of the answer to a WebSocket opening of `target`.
  std::string Opening(const std::string& target) {
    // Speaks plain TCP because the tests want the exact HTTP status, 403 or 404, of a refused
    // opening. A failure on the way comes back as its message, which matches no expected status
    // line.
    auto s = net::TcpStream::Dial(Context::Background(), server_->LocalEndpoint().ToString(), 5s);
    if (!s.ok()) return s.error().message();
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (Error err = s->WriteAll(request)) return err.message();
    s->SetReadDeadline(Clock::now() + 5s);
    std::string answer;
    std::array<uint8_t, 512> buffer;
    // The status line may arrive in pieces, so reading goes on until its CRLF. If the connection
    // ends first, the substr below returns what there is.
    while (answer.find("\r\n") == std::string::npos) {
      auto n = s->Read(buffer);
      if (!n.ok() || *n == 0) break;
      answer.append(buffer.begin(), buffer.begin() + *n);
    }
    return answer.substr(0, answer.find("\r\n"));
  }

  // A source run: header, configuration, a keyframe and `deltas` frames.
  Result<net::TcpStream> Push(uint16_t width, int deltas) {
    LV_ASSIGN_OR_RETURN(net::TcpStream s,
                        net::TcpStream::Dial(Context::Background(), "127.0.0.1:" + std::to_string(ports_.ingest), 5s));
    fvea::ByteWriterOf out(s);
    // The ticket goes ahead of the stream header: the plane has to know the source before it takes
    // anything from it.
    LV_TRY(s.WriteAll(control::EncodeTicketPreamble(kSourceTicket)));
    LV_TRY(fvea::WriteStreamHeader(out, Header(width)));
    LV_TRY(fvea::WritePacket(out, fvea::kFlagConfig, 0, fvea::VideoConfigPayload(kSps, kPps)));
    LV_TRY(fvea::WritePacket(out, fvea::kFlagConfig | fvea::kFlagAudio, 0, fvea::AudioConfigPayload(48000, 2, kAsc)));
    LV_TRY(fvea::WritePacket(out, fvea::kFlagKeyframe, 0, Slice(true)));
    // Each frame's audio is stamped 1000 before its video, for example 32333 and 33333 for the
    // first, so it belongs to that frame's fragment. With the keyframe a run gives `deltas` + 1
    // fragments.
    for (int i = 1; i <= deltas; ++i) {
      LV_TRY(fvea::WritePacket(out, fvea::kFlagAudio, i * 33333 - 1000, std::vector<uint8_t>{0x21, 0x10, 0x04}));
      LV_TRY(fvea::WritePacket(out, 0, i * 33333, Slice(false)));
    }
    // The caller has to hold on to the connection for as long as the source is meant to be there,
    // since closing it ends the run.
    return s;
  }

  // Polls for the exact count, because subscriptions begin and end on other threads. Waiting for 1
  // before Push puts the page there for the whole run, so its messages can be counted from the
  // first one. Gives up after 10 s.
  bool WaitForSubscribers(int n) {
    const Clock::time_point end = Clock::now() + 10s;
    while (plane_->Stats("r1").subscribers != n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // An error or 5 s of silence ends the reading early, and the shorter list then fails the
  // caller's comparison instead of hanging the test.
  static std::vector<std::string> Read(ws::Conn& page, size_t n) {
    std::vector<ws::Message> messages;
    page.SetReadTimeout(5s);
    while (messages.size() < n) {
      auto m = page.ReadMessage();
      if (!m.ok()) break;
      messages.push_back(std::move(m).value());
    }
    return Words(messages);
  }

  // Members are destroyed from the last to the first, so the server goes before the plane its
  // handler uses.
  std::unique_ptr<MediaPlane> plane_;
  RoutePorts ports_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(BrowserStreamTest, PageGetsMimeInitAndFragmentsAndAFreshPairWhenTheSourceRestarts) {
  ASSIGN_OR_FAIL(auto page, Page());
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSIGN_OR_FAIL(auto first, Push(320, 3));
  // The run yields six messages: MIME, init, the keyframe's fragment and three more. Five are read
  // here, so one fragment is left for the read after the ping.
  EXPECT_EQ(Read(*page, 5), (std::vector<std::string>{kMimeWithAudio, "init", "frag", "frag", "frag"}));
  // Pings are answered and change nothing.
  ASSERT_OK(page->WriteFrame(ws::kPing, std::string_view("are you there")));
  EXPECT_EQ(Read(*page, 1), (std::vector<std::string>{"frag"}));
  first.Close();
  ASSIGN_OR_FAIL(auto second, Push(640, 1));
  // The page stays connected over the restart. The new run has its own header, so the keyframe
  // brings a new pair, then its fragment and that of the single delta.
  EXPECT_EQ(Read(*page, 4), (std::vector<std::string>{kMimeWithAudio, "init", "frag", "frag"}));
}

TEST_F(BrowserStreamTest, AnythingButControlFramesFromThePageEndsIt) {
  for (const uint8_t opcode : {ws::kText, ws::kBinary}) {
    SCOPED_TRACE(static_cast<int>(opcode));
    ASSIGN_OR_FAIL(auto page, Page());
    // The page of the pass before must be gone by now, or its subscription would satisfy this
    // wait. The wait for 0 at the end of each pass sees to that.
    ASSERT_TRUE(WaitForSubscribers(1));
    ASSERT_OK(page->WriteFrame(opcode, std::string_view("hello")));
    page->SetReadTimeout(5s);
    auto m = page->ReadMessage();
    EXPECT_FALSE(m.ok());
    // The read must fail because the hub ended the connection. A timeout would mean that the page
    // was merely left without data.
    EXPECT_FALSE(Is(m.error(), net::kErrTimeout)) << m.error().message();
    EXPECT_TRUE(WaitForSubscribers(0));
  }
}

TEST_F(BrowserStreamTest, UnknownRouteAndPlainRequestsAreRefused) {
  EXPECT_FALSE(Page("nope").ok());
  // A plain GET is not an upgrade.
  ASSIGN_OR_FAIL(net::TcpStream s,
                 net::TcpStream::Dial(Context::Background(), server_->LocalEndpoint().ToString(), 5s));
  ASSERT_OK(s.WriteAll(std::string_view("GET /stream/r1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  s.SetReadDeadline(Clock::now() + 5s);
  std::string answer;
  std::array<uint8_t, 512> buffer;
  // Asked for with "Connection: close", the answer ends with the connection, so reading until 0
  // bytes or an error gets all of it.
  for (auto n = s.Read(buffer); n.ok() && *n > 0; n = s.Read(buffer))
    answer.append(buffer.begin(), buffer.begin() + *n);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_EQ(plane_->Stats("r1").subscribers, 0);
}

// The name has to match from the start of a parameter: "tickets=abc" and "x=ticket=abc" give the
// same empty result as a query without a ticket.
TEST(StreamTicketTest, FromTheQuery) {
  const struct {
    const char* query;
    const char* ticket;
  } cases[] = {
      {"ticket=abc", "abc"}, {"route=r1&ticket=abc", "abc"}, {"ticket=abc&x=1", "abc"}, {"", ""},
      {"tickets=abc", ""},   {"x=ticket=abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamTicket(c.query), c.ticket) << c.query;
}

// A page takes a subscription only with one of the route's receiver
// tickets; nothing else gets that far.
TEST_F(BrowserStreamTest, WithoutTheRoutesTicketThePageIsRefused) {
  // The second route is really open and its ticket really valid there, so the refusal on r1 shows
  // that tickets are bound to their route.
  ASSIGN_OR_FAIL(RoutePorts other, plane_->Open("r2", RoutePorts{}));
  (void)other;
  plane_->SetReceiverTickets("r2", {"other-route-ticket-0123"});
  // The wrong ticket has 24 characters like the right one, so its length alone cannot give it
  // away. The closed route answers 404 even with a ticket that is good for r1.
  const struct {
    const char* name;
    std::string target;
    const char* status;
  } cases[] = {
      {"no ticket", "/stream/r1", "HTTP/1.1 403"},
      {"an empty ticket", "/stream/r1?ticket=", "HTTP/1.1 403"},
      {"a wrong ticket", "/stream/r1?ticket=" + std::string(24, 'x'), "HTTP/1.1 403"},
      {"another route's ticket", "/stream/r1?ticket=other-route-ticket-0123", "HTTP/1.1 403"},
      {"the source's ticket", "/stream/r1?ticket=" + kSourceTicket, "HTTP/1.1 403"},
      {"a route that is not open", "/stream/nope?ticket=" + kViewerTicket, "HTTP/1.1 404"},
      {"the route's ticket", "/stream/r1?ticket=" + kViewerTicket, "HTTP/1.1 101"},
  };
  for (const auto& c : cases) EXPECT_TRUE(Opening(c.target).starts_with(c.status)) << c.name;
  // The last case was accepted and did subscribe. Its socket ended with the call to Opening, and
  // the plane has to notice that and give the subscription back.
  EXPECT_TRUE(WaitForSubscribers(0));
}

// A withdrawn ticket ends the page that came with it, and lets no page in
// again.
TEST_F(BrowserStreamTest, AWithdrawnTicketEndsThePage) {
  ASSIGN_OR_FAIL(auto page, Page());
  ASSERT_TRUE(WaitForSubscribers(1));
  // Setting the list replaces it whole, so the ticket the page came with is no longer in it.
  plane_->SetReceiverTickets("r1", {"the-next-ticket-0123456"});
  page->SetReadTimeout(5s);
  auto m = page->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_FALSE(Is(m.error(), net::kErrTimeout)) << m.error().message();
  EXPECT_TRUE(Opening("/stream/r1?ticket=" + kViewerTicket).starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(WaitForSubscribers(0));
}

TEST_F(BrowserStreamTest, ClosingTheRouteEndsThePage) {
  ASSIGN_OR_FAIL(auto page, Page());
  ASSERT_TRUE(WaitForSubscribers(1));
  // The page was let in properly and its ticket was never withdrawn. Closing the route alone has
  // to end its connection, and the read below must not run into its timeout.
  plane_->Close("r1");
  page->SetReadTimeout(5s);
  auto m = page->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_FALSE(Is(m.error(), net::kErrTimeout)) << m.error().message();
}

}  // namespace
}  // namespace lv::hub
