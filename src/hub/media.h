// The hub's media plane: per route, an ingest port that takes one source's
// FVEA stream and a stream port that fans it out to the receivers, plus
// subscriptions for consumers inside the hub (the browser receiver).
//
// Fan-out never lets one receiver slow the source or the others: each
// receiver has a bounded queue, one that falls behind skips to the next
// keyframe, and one that reads nothing for a while is dropped.
//
// Nothing takes a slot without a ticket (control/ticket.h): a pusher must
// present the route's source ticket, a stream-port receiver or a
// subscription one of the route's receiver tickets. A connection reads its
// ticket preamble within a short deadline, while connections that have
// not yet shown one are bounded in all and per computer; a receiver whose
// ticket is withdrawn is ended. Limits per address count a computer as
// net::AddressKey does (an IPv6 /64 is one computer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fvea/fvea.h"
#include "platform/net.h"

namespace lv::hub {

// The ports routes take theirs from: the range the firewall rules open.
struct PortRange {
  uint16_t first = 39200;
  uint16_t last = 39399;
};

struct RoutePorts {
  uint16_t ingest = 0;
  uint16_t stream = 0;
  friend bool operator==(const RoutePorts&, const RoutePorts&) = default;
};

struct MediaStats {
  bool source_connected = false;
  // Payload measured at the hub over the last second or so, bit/s.
  int64_t bitrate = 0;
  // The remote address (IP text, no port) of every connection now reading
  // the stream port, one entry per connection.
  std::vector<std::string> receiver_addresses;
  // Consumers inside the hub (browser receivers) now subscribed.
  int subscribers = 0;
};

// One step of a route's stream as a consumer sees it: a stream header
// (each new source run starts with one, followed by the configuration
// packets), or a packet.
struct MediaItem {
  std::optional<fvea::StreamHeader> header;
  fvea::Packet packet;
};

// A consumer of one route inside the hub, with the same bounded queue and
// keyframe skipping as a receiver on the stream port.
class MediaSubscription {
 public:
  virtual ~MediaSubscription() = default;
  // The next item; blocks until there is one. An error when `ctx` is done,
  // the route was closed, or the consumer fell so far behind that it was
  // dropped.
  virtual Result<MediaItem> Next(const Context& ctx) = 0;
};

class MediaPlane {
 public:
  virtual ~MediaPlane() = default;
  // Opens the route's ingest and stream listeners unless they are open,
  // trying `preferred` first (the ports the route had before a restart),
  // and answers the ports in use.
  virtual Result<RoutePorts> Open(const std::string& route_id, RoutePorts preferred) = 0;
  // The only address (IP text) a pusher is accepted from and the ticket it
  // must present; "" for either accepts none. A pusher already connected
  // from another address or with another ticket is dropped.
  virtual void AllowSource(const std::string& route_id, const std::string& address, const std::string& ticket) = 0;
  // The tickets that let receivers in, on the stream port and as
  // subscriptions, replacing those before; receivers that came with a
  // ticket no longer among them are ended.
  virtual void SetReceiverTickets(const std::string& route_id, std::vector<std::string> tickets) = 0;
  // Closes the route's listeners and connections. Unknown routes are fine.
  virtual void Close(const std::string& route_id) = 0;
  // Zero stats for an unknown route.
  virtual MediaStats Stats(const std::string& route_id) = 0;
  // A consumer for a receiver ticket of the route, on behalf of a
  // computer at `from`. kErrNoMediaRoute for a route that is not open,
  // kErrBadTicket, or kErrTooManyReceivers.
  virtual Result<std::unique_ptr<MediaSubscription>> Subscribe(const std::string& route_id, const std::string& ticket,
                                                               const net::IpAddress& from) = 0;
};

struct MediaOptions {
  PortRange ports;
  // The address the listeners bind to; "" is every address.
  std::string bind_host;
  // What may wait for one receiver before it skips to the next keyframe:
  // a few seconds of a classroom stream, well past the point where a
  // player would skip on its own.
  size_t queue_bytes = 4 * 1024 * 1024;
  size_t queue_packets = 600;
  // A receiver that takes nothing for this long is dropped.
  Clock::duration stall_limit = std::chrono::seconds(10);
  // A source that sends nothing for this long is dropped.
  Clock::duration source_timeout = std::chrono::seconds(10);
  // An ingest connection must send its stream header this soon.
  Clock::duration header_timeout = std::chrono::seconds(5);
  // A pusher that finds the route's source still connected waits this
  // long for it to go (a restarting source may be quicker than the end of
  // its old connection) before it is refused.
  Clock::duration source_grace = std::chrono::seconds(2);
  // Receivers of one route (stream port and subscriptions together), and
  // those from one computer; stream-port receivers with one ticket (a
  // node's player and the one that replaces it).
  size_t max_receivers = 256;
  size_t max_receivers_per_address = 32;
  size_t max_receivers_per_ticket = 4;
  // A connection to either port must have shown its ticket this soon.
  Clock::duration ticket_timeout = std::chrono::seconds(3);
  // Stream-port connections of one route that have not shown a ticket
  // yet, in all and from one computer.
  size_t max_unticketed = 128;
  size_t max_unticketed_per_address = 16;
  // Ingest connections of one route that have not become its source yet,
  // in all and from one computer.
  size_t max_pending = 64;
  size_t max_pending_per_address = 8;
  // This computer's own addresses (OwnAddresses by default), asked only
  // when a push and its route's source differ and one is loopback.
  std::function<std::vector<net::IpAddress>()> own_addresses;
};

// Every address of this computer's interfaces; none when they cannot be
// listed.
std::vector<net::IpAddress> OwnAddresses();

// Whether a push from `from` comes from the route's source at `allowed`.
// The same address always does. Besides, a node on the hub's own computer
// registers over loopback (its launcher points it at 127.0.0.1) but pushes
// to the address the hub advertises, so it arrives from one of this
// computer's LAN addresses: loopback and this computer's own addresses
// count as one computer. Nothing else does.
bool PushAllowed(const net::IpAddress& allowed, const net::IpAddress& from,
                 const std::function<std::vector<net::IpAddress>()>& own_addresses);

// Why a receiver or subscription ended: the route was closed; the
// receiver took nothing for the stall limit; a new source run began on a
// stream-port connection that had the old one's header (the player
// reconnects); the route had all the receivers it takes.
extern const Error kErrRouteClosed;
extern const Error kErrReceiverStalled;
extern const Error kErrSourceRestarted;
extern const Error kErrTooManyReceivers;
// A subscription asked of a route that is not open, or with a ticket that
// is not one of the route's; a receiver whose ticket was withdrawn.
extern const Error kErrNoMediaRoute;
extern const Error kErrBadTicket;
extern const Error kErrTicketWithdrawn;

// What the ingest accepts from a source, apart from the sockets.
namespace ingest {
// The stream header: version and codec as fvea checks them, then a
// picture size and frame rate within reason.
Result<fvea::StreamHeader> ReadHeader(fvea::ByteReader& in);
// A packet within the bounds of its kind (video is bounded by the reader).
Error CheckPacket(const fvea::PacketView& packet);
}  // namespace ingest

// A plane with no routes open.
Result<std::unique_ptr<MediaPlane>> NewMediaPlane(MediaOptions options);

}  // namespace lv::hub
