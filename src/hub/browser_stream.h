// The browser receiver's stream: a route's media as fragmented MP4 over a
// WebSocket, for Media Source Extensions.
//
// Server to page only: a text message {"mime": "video/mp4; codecs=..."}
// with the codecs of the stream, a binary message with the
// initialisation segment, then one binary message per video frame (its
// fragment and the audio since the previous frame). A new source run, or
// new codec configuration, brings a new text and initialisation pair, on
// which the page rebuilds its MediaSource. The page may send pings and a
// close; anything else it sends ends the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "hub/media.h"
#include "preview/muxer.h"
#include "ws/conn.h"

namespace lv::hub {

// The route id of a "/stream/{id}" path (one escaped path segment), or
// nullopt for any other path.
std::optional<std::string> StreamRouteId(std::string_view path);

// The "ticket" value of a URL query ("route=r1&ticket=…"), "" when none.
std::string StreamTicket(std::string_view query);

// The answer to a browser's "GET /stream/{id}?ticket=…": 400 or 426 for a
// request that is not a WebSocket opening, 403 without a receiver ticket
// of the route, 404 when the route is not open, 503 when it has all the
// receivers it takes, else a takeover that accepts the upgrade and serves
// the stream until the page goes, the route closes, its ticket is
// withdrawn or the server stops.
http::Reply BrowserStreamReply(MediaPlane& plane, const std::string& route_id, const http::ServerRequest& request);

// Serves one page over an accepted connection until the subscription
// ends, the page closes or misbehaves, a write fails, or `ctx` is done.
// Closes the connection before it returns.
void ServeBrowserStream(const Context& ctx, MediaSubscription& subscription, ws::Conn& conn);

// The muxing side, without a connection: turns the items of a route into
// the messages for the page.
class PageFeed {
 public:
  // Appends to `out` what `item` makes the page receive, in order.
  void Handle(MediaItem item, std::vector<ws::Message>& out);

 private:
  void Begin(fvea::Packet keyframe, std::vector<ws::Message>& out);

  std::optional<fvea::StreamHeader> header_;
  std::vector<uint8_t> video_config_;
  std::optional<std::vector<uint8_t>> audio_config_;
  std::optional<preview::Muxer> muxer_;
  std::vector<fvea::Packet> batch_;  // audio waiting for the next video frame, then that frame
};

}  // namespace lv::hub
