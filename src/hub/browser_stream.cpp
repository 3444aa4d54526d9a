/*
 * Turns a route's media into WebSocket messages for one page. BrowserStreamReply checks the
 * opening and the ticket, subscribes, and leaves a takeover in which ServeBrowserStream passes
 * each item of the subscription through a PageFeed and writes what comes out. PageFeed sends
 * nothing until a stream header, a video configuration and a keyframe have come in that order.
 * Reading the page and sending to it run on two threads that end together through one
 * CancelSource.
 */
#include "hub/browser_stream.h"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "control/ticket.h"

namespace lv::hub {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStreamPrefix = "/stream/";
// The page sends nothing but control frames, whose payloads are small.
constexpr int64_t kMaxPageMessage = 1024;
// A page that takes nothing for this long is gone.
constexpr Clock::duration kPageWriteTimeout = 10s;
// Audio kept while no video frame comes, as a player would.
constexpr size_t kMaxPendingAudio = 512;

std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

ws::Message Binary(std::vector<uint8_t> bytes) { return ws::Message{ws::kBinary, Text(bytes)}; }

}  // namespace

// The slash is looked for before unescaping, so "/stream/a%2Fb" gives the id "a/b" while
// "/stream/a/b" gives nothing.
std::optional<std::string> StreamRouteId(std::string_view path) {
  if (!path.starts_with(kStreamPrefix)) return std::nullopt;
  const std::string_view segment = path.substr(kStreamPrefix.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  auto id = http::PathUnescape(segment);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

void PageFeed::Handle(MediaItem item, std::vector<ws::Message>& out) {
  // A new run makes the old codec settings and the gathered audio meaningless, so all of it goes
  // and output waits for the new run's own configuration and keyframe.
  if (item.header) {
    header_ = item.header;
    video_config_.clear();
    audio_config_.reset();
    muxer_.reset();
    batch_.clear();
    return;
  }
  fvea::Packet& packet = item.packet;
  if (packet.IsMeta() || packet.IsLink() || !header_) return;
  if (packet.IsConfig()) {
    // Changed codec settings need a new initialisation segment, which
    // starts at the next keyframe.
    if (packet.IsAudio()) {
      // Settings repeated unchanged are ignored; otherwise each repeat would make the page rebuild
      // its MediaSource.
      if (audio_config_ && *audio_config_ == packet.data) return;
      audio_config_ = std::move(packet.data);
    } else {
      if (video_config_ == packet.data) return;
      video_config_ = std::move(packet.data);
    }
    muxer_.reset();
    batch_.clear();
    return;
  }
  if (packet.IsAudio()) {
    // Audio is dropped before the first keyframe, and for as long as the muxer runs video only.
    if (!muxer_ || !muxer_->has_audio()) return;
    // At 512 waiting packets the oldest goes, so a long pause in the video keeps the latest sound
    // and bounded memory.
    if (batch_.size() >= kMaxPendingAudio) batch_.erase(batch_.begin());
    batch_.push_back(std::move(packet));
    return;
  }
  if (!muxer_) {
    // A decoder cannot start on a frame that depends on earlier ones, so other frames are dropped
    // here.
    if (packet.IsKeyframe() && !video_config_.empty()) Begin(std::move(packet), out);
    return;
  }
  batch_.push_back(std::move(packet));
  std::vector<uint8_t> fragment = muxer_->Packets(std::span<const fvea::Packet>(batch_));
  batch_.clear();
  if (!fragment.empty()) out.push_back(Binary(std::move(fragment)));
}

void PageFeed::Begin(fvea::Packet keyframe, std::vector<ws::Message>& out) {
  std::optional<preview::AudioConfig> audio;
  if (audio_config_) {
    auto parsed = preview::ParseAudioConfig(*audio_config_);
    if (parsed.ok()) audio = std::move(parsed).value();  // a bad one: video only, as in the player
  }
  auto muxer = preview::NewMuxer(*header_, video_config_, audio);
  // The keyframe is lost and muxer_ stays empty, so the next keyframe tries again.
  if (!muxer.ok()) return;  // waits for a usable configuration
  muxer_ = std::move(muxer).value();
  // The MIME type has to name each track of the initialisation segment, so the AAC name is added
  // only when the muxer carries audio.
  const std::string codecs = muxer_->VideoCodec() + (muxer_->has_audio() ? ",mp4a.40.2" : "");
  const nlohmann::json mime = {{"mime", Sprintf("video/mp4; codecs=\"%s\"", codecs)}};
  out.push_back(ws::Message{ws::kText, mime.dump()});
  out.push_back(Binary(muxer_->Init()));
  batch_.clear();
  batch_.push_back(std::move(keyframe));
  std::vector<uint8_t> fragment = muxer_->Packets(std::span<const fvea::Packet>(batch_));
  batch_.clear();
  if (!fragment.empty()) out.push_back(Binary(std::move(fragment)));
}

void ServeBrowserStream(const Context& ctx, MediaSubscription& subscription, ws::Conn& conn) {
  CancelSource stop(ctx);
  // Closing the connection is what frees the reading thread from ReadMessage.
  CancelRegistration close_on_stop = stop.context().OnCancel([&conn] { conn.Close(); });
  // The page's side: pings are answered inside ReadMessage; a data
  // message or the end of the connection ends the stream.
  std::thread reading([&] {
    (void)conn.ReadMessage();
    stop.Cancel();
  });
  PageFeed feed;
  std::vector<ws::Message> messages;
  while (!stop.context().Done()) {
    auto item = subscription.Next(stop.context());
    if (!item.ok()) break;
    messages.clear();
    feed.Handle(std::move(item).value(), messages);
    bool failed = false;
    for (const ws::Message& message : messages) {
      // Renewed for each message, so the ten seconds bound one write and not the whole batch.
      conn.SetWriteDeadline(Clock::now() + kPageWriteTimeout);
      if (conn.WriteFrame(static_cast<uint8_t>(message.type), message.payload)) {
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  // Must come before the join: after a failed write or an ended subscription the reader is still
  // blocked until this closes the connection.
  stop.Cancel();
  reading.join();
}

// The first match wins and its value is taken without unescaping: "route=r1&ticket=abc" drops nine
// characters, then answers "abc".
std::string StreamTicket(std::string_view query) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("ticket=")) return std::string(pair.substr(std::string_view("ticket=").size()));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

http::Reply BrowserStreamReply(MediaPlane& plane, const std::string& route_id, const http::ServerRequest& request) {
  if (Error err = ws::CheckUpgradeRequest(request)) {
    http::Reply reply = http::ErrorReply(Is(err, ws::kErrWrongVersion) ? 426 : 400);
    if (Is(err, ws::kErrWrongVersion)) reply.headers.Set("Sec-WebSocket-Version", "13");
    return reply;
  }
  const std::string ticket = StreamTicket(request.query);
  if (control::CheckTicket(ticket)) return http::JsonReply(nlohmann::json{{"error", "需要這條廣播的票券"}}.dump(), 403);
  auto subscribed = plane.Subscribe(route_id, ticket, request.remote.ip);
  if (!subscribed.ok()) {
    const Error& err = subscribed.error();
    const int status = Is(err, kErrNoMediaRoute) ? 404 : Is(err, kErrBadTicket) ? 403 : 503;
    return http::JsonReply(nlohmann::json{{"error", err.message()}}.dump(), status);
  }
  std::shared_ptr<MediaSubscription> subscription = std::move(subscribed).value();
  http::Reply reply;
  // Captured by value because the takeover runs after this function has returned; the shared
  // pointer keeps the subscription alive until then.
  reply.takeover = [subscription, request](const Context& ctx, net::TcpStream stream, std::string buffered) {
    auto conn =
        ws::AcceptUpgrade(request, std::make_unique<ws::TcpTransport>(std::move(stream)), buffered, kMaxPageMessage);
    if (!conn.ok()) return;
    ServeBrowserStream(ctx, *subscription, **conn);
  };
  return reply;
}

}  // namespace lv::hub
