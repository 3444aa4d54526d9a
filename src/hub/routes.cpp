/*
 * Turns JSON into routes, works out from the whole list what a node has to send or play, and tells
 * nodes and the media plane about it when the list changes. Put and Delete edit a copy of routes_
 * and hand it to ApplyLocked, which renews the tickets, posts each affected node the difference in
 * its duties, closes the ports of ended routes, grants the new tickets and saves. Restore fills
 * the table without messaging anyone; a node gets its duties whole in NodeGreeted. Routes and
 * tickets are guarded by mu_, which the callers of the methods ending in Locked already hold.
 */
#include "hub/routes.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/sys.h"

namespace lv::hub {

// Also the answer of ViewerTicket for a route that exists but is off or has no stream port.
const Error kErrUnknownRoute = NewError("沒有這個廣播");
// Put wraps this with the media plane's own error as detail.
const Error kErrMediaFailed = NewError("廣播的媒體埠開不了");
const Error kErrNoTicket = NewError("這條廣播的觀看連結只給可以變更廣播的人");
// RemoveNode wraps this with the name of the route that still names the node.
const Error kErrNodeInRoute = NewError("這台電腦還在廣播中，請先把它從廣播移除或停止廣播");

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Routes nest three deep (route, receivers, receiver); a little room is
// left for unknown keys a page sends back.
constexpr int kMaxRouteDepth = 8;
// These limits hold for values other than 0; CheckSettings lets 0 through for each setting.
constexpr int64_t kMinSide = 16;
constexpr int64_t kMaxSide = 7680;
constexpr int64_t kMaxFps = 120;
constexpr int64_t kMinBitrate = 100'000;
constexpr int64_t kMaxBitrate = 50'000'000;

// The value at `key`, or null when the key is absent (a null value counts
// as absent too).
const Json* Field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null key is no error and leaves `*out` as it was, so the caller's initial value is
// the default; ReadInteger and ReadBool work the same way. The limit counts bytes, not characters,
// and a text of exactly `max_bytes` passes. Too long a text is refused here, not cut.
Error ReadText(const Json& object, const char* key, size_t max_bytes, std::string* out) {
  const Json* value = Field(object, key);
  if (!value) return Error();
  if (!value->is_string()) return Errorf("%s 必須是文字", key);
  const std::string& text = value->get_ref<const std::string&>();
  if (text.size() > max_bytes) return Errorf("%s 太長（最多 %d 位元組）", key, max_bytes);
  if (HasHiddenCharacter(text)) return Errorf("%s 含有控制字元", key);
  *out = text;
  return Error();
}

Error ReadInteger(const Json& object, const char* key, int64_t* out) {
  const Json* value = Field(object, key);
  if (!value) return Error();
  // Tested first because is_number_integer() is true for unsigned values too, and reading one
  // above INT64_MAX as int64_t would turn it negative: 9223372036854775808 would come out as the
  // lowest int64_t.
  if (value->is_number_unsigned()) {
    if (value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Errorf("%s 超出範圍", key);
    *out = static_cast<int64_t>(value->get<uint64_t>());
    return Error();
  }
  // A number written with a fraction, even 30.0, is parsed as floating point and refused here.
  if (!value->is_number_integer()) return Errorf("%s 必須是整數", key);
  *out = value->get<int64_t>();
  return Error();
}

Error ReadBool(const Json& object, const char* key, bool* out) {
  const Json* value = Field(object, key);
  if (!value) return Error();
  if (!value->is_boolean()) return Errorf("%s 必須是 true 或 false", key);
  *out = value->get<bool>();
  return Error();
}

// Width and height are checked separately, so one may be 0 while the other is set. 1280 and 7680
// pass as a side; 1081 fails for being odd and 14 for being below the minimum.
Error CheckSettings(const control::Settings& settings) {
  for (const auto& [value, what] : {std::pair{settings.width, "寬度"}, std::pair{settings.height, "高度"}}) {
    if (value != 0 && (value < kMinSide || value > kMaxSide || value % 2 != 0)) {
      return Errorf("%s必須是 0 或 %d–%d 之間的偶數", what, kMinSide, kMaxSide);
    }
  }
  if (settings.fps < 0 || settings.fps > kMaxFps) return Errorf("每秒格數必須在 0–%d 之間", kMaxFps);
  if (settings.bitrate != 0 && (settings.bitrate < kMinBitrate || settings.bitrate > kMaxBitrate)) {
    return Errorf("位元率必須是 0 或 %d–%d bps", kMinBitrate, kMaxBitrate);
  }
  return Error();
}

// Without a "settings" object the defaults of control::Settings stand, and a key missing inside
// the object keeps its default as well. The ranges are checked once all four numbers are read.
Result<control::Settings> ReadSettings(const Json& object) {
  control::Settings settings;
  const Json* value = Field(object, "settings");
  if (!value) return settings;
  if (!value->is_object()) return NewError("settings 必須是物件");
  LV_TRY(ReadInteger(*value, "width", &settings.width));
  LV_TRY(ReadInteger(*value, "height", &settings.height));
  LV_TRY(ReadInteger(*value, "fps", &settings.fps));
  LV_TRY(ReadInteger(*value, "bitrate", &settings.bitrate));
  LV_TRY(CheckSettings(settings));
  return settings;
}

// An empty mode is accepted and kept as it is, so a receiver entry need not name one.
bool KnownMode(std::string_view mode) {
  return mode.empty() || mode == "both" || mode == control::kPlayAudio || mode == control::kPlayVideo;
}

// Keeps the order of the list, which matters later: StatsLocked and RouteToJson match the
// connected flags to receivers by index.
Result<std::vector<RouteReceiver>> ReadReceivers(const Json& object) {
  std::vector<RouteReceiver> receivers;
  const Json* list = Field(object, "receivers");
  if (!list) return receivers;
  if (!list->is_array()) return NewError("receivers 必須是清單");
  if (list->size() > kMaxReceiversPerRoute) return Errorf("接收端太多（最多 %d 個）", kMaxReceiversPerRoute);
  std::set<std::string> seen;
  for (const Json& entry : *list) {
    if (!entry.is_object()) return NewError("receivers 的每一項都必須是物件");
    RouteReceiver receiver;
    LV_TRY(ReadText(entry, "node", kMaxIdBytes, &receiver.node));
    LV_TRY(ReadText(entry, "display", kMaxFieldBytes, &receiver.display));
    LV_TRY(ReadText(entry, "mode", kMaxFieldBytes, &receiver.mode));
    if (receiver.node.empty()) return NewError("接收端缺少 node");
    if (!KnownMode(receiver.mode)) return Errorf("不認得的播放模式 %q", receiver.mode);
    // A node may appear once per route, because receiver tickets are keyed by route and node and
    // DutiesOf takes the first entry that matches. Two entries for one node could not be told
    // apart there.
    if (!seen.insert(receiver.node).second) return Errorf("接收端 %s 重複", receiver.node);
    receivers.push_back(std::move(receiver));
  }
  return receivers;
}

// An absent port reads as 0, which the rest of the code takes as "no port". The range check has to
// come before the cast, or 65536 would wrap to 0.
Result<uint16_t> ReadPort(const Json& object, const char* key) {
  int64_t port = 0;
  LV_TRY(ReadInteger(object, key, &port));
  if (port < 0 || port > 65535) return Errorf("%s 不是埠號", key);
  return static_cast<uint16_t>(port);
}

// Every field but the id's presence, which the callers decide.
Result<Route> ReadRoute(const Json& object, bool keep_ports) {
  if (!object.is_object()) return NewError("廣播必須是 JSON 物件");
  Route route;
  LV_TRY(ReadText(object, "id", kMaxRouteIdBytes, &route.id));
  LV_TRY(ReadText(object, "name", kMaxRouteNameBytes, &route.name));
  LV_TRY(ReadText(object, "source", kMaxIdBytes, &route.source));
  LV_TRY(ReadText(object, "video", kMaxFieldBytes, &route.video));
  LV_TRY(ReadText(object, "audio", kMaxFieldBytes, &route.audio));
  LV_ASSIGN_OR_RETURN(route.settings, ReadSettings(object));
  LV_ASSIGN_OR_RETURN(route.receivers, ReadReceivers(object));
  LV_TRY(ReadBool(object, "on", &route.on));
  // Ports are taken only when asked for. ParseRouteBody passes false, so port keys in a request
  // body, such as those of an earlier answer sent back by a page, are ignored.
  if (keep_ports) {
    LV_ASSIGN_OR_RETURN(route.ports.ingest, ReadPort(object, "ingestPort"));
    LV_ASSIGN_OR_RETURN(route.ports.stream, ReadPort(object, "streamPort"));
  }
  // A route that is off may lack a source, which is why code walking over all routes tests for an
  // empty one before using it as a node id.
  if (route.on && route.source.empty()) return NewError("開啟的廣播需要來源節點");
  return route;
}

// Keeps the message text and nothing else of the error it is given.
Error BareError(const Error& err) { return NewError(err.message()); }

// Why `route` cannot be on beside `routes`, or "": a node sends one
// broadcast and plays one at a time.
std::string Conflict(const std::vector<Route>& routes, const Route& route) {
  // A route that is off takes no node, so it can be saved beside others that name the same nodes.
  if (!route.on) return "";
  std::set<std::string> receivers;
  for (const RouteReceiver& receiver : route.receivers) receivers.insert(receiver.node);
  for (const Route& other : routes) {
    // Skips the stored version of the same route, so that changing a route is not taken for a
    // clash with itself.
    if (other.id == route.id || !other.on) continue;
    const std::string& label = other.name.empty() ? other.id : other.name;
    // Sources are compared with sources and receivers with receivers, not across. With A sending
    // from n1 to n2, a route B from n2 to n3 is allowed, but a B from n1, or one that plays on n2,
    // is not.
    if (other.source == route.source) return Sprintf("節點 %s 已是廣播 %s 的來源", route.source, label);
    for (const RouteReceiver& receiver : other.receivers) {
      if (receivers.contains(receiver.node)) return Sprintf("節點 %s 已在接收廣播 %s", receiver.node, label);
    }
  }
  return "";
}

}  // namespace

// Answers the reason an id is refused, or "" when it can be used. The id also stands in a web
// path, where a slash would split it in two and "." or ".." would be read as a step between
// levels.
std::string CheckRouteId(std::string_view id) {
  if (id.empty()) return "廣播 id 是空的";
  if (id.size() > kMaxRouteIdBytes) return Sprintf("廣播 id 太長（最多 %d 位元組）", kMaxRouteIdBytes);
  if (HasHiddenCharacter(id) || id.find_first_of("/\\") != std::string_view::npos || id == "." || id == "..") {
    return "廣播 id 含有不能用的字元";
  }
  return "";
}

// Needs the id in the object itself, unlike ParseRouteBody, which has it from the path.
Result<Route> RouteFromJson(const Json& object, bool keep_ports) {
  LV_ASSIGN_OR_RETURN(Route route, ReadRoute(object, keep_ports));
  if (std::string why = CheckRouteId(route.id); !why.empty()) return NewError(why);
  return route;
}

// The path decides the id. A body may leave its id out, but one that gives a different id is
// refused, so that a route is not stored under a name its sender did not mean.
Result<Route> ParseRouteBody(std::string_view body, std::string_view path_id) {
  if (std::string why = CheckRouteId(path_id); !why.empty()) return NewError(why);
  auto parsed = ParseJson(body, {.max_bytes = kMaxRouteBodyBytes, .max_depth = kMaxRouteDepth});
  if (!parsed.ok()) return Errorf("內容不是正確的 JSON：%v", parsed.error());
  auto route = ReadRoute(*parsed, /*keep_ports=*/false);
  if (!route.ok()) return BareError(route.error());
  if (!route->id.empty() && route->id != path_id) return Errorf("內容的 id %q 與網址的不同", route->id);
  route->id = std::string(path_id);
  return route;
}

// Has two forms. With `stats` it is an answer, with live connection flags and with ports shown as
// 0 while the route is off. With null it is the state file's form, without live values and with
// the ports as they are.
OrderedJson RouteToJson(const Route& route, const RouteStats* stats) {
  OrderedJson receivers = OrderedJson::array();
  for (size_t i = 0; i < route.receivers.size(); i++) {
    const RouteReceiver& receiver = route.receivers[i];
    OrderedJson entry = {{"node", receiver.node}, {"display", receiver.display}, {"mode", receiver.mode}};
    // Flags are paired with receivers by index; a receiver beyond the end of the flags counts as
    // not connected.
    if (stats) entry["connected"] = i < stats->connected.size() && stats->connected[i];
    receivers.push_back(std::move(entry));
  }
  // The answers show the ports only while they are open; the state file
  // keeps them for the next time.
  const bool open = !stats || route.on;
  // The keys here must match those ReadRoute and its helpers read. An absent key is no error
  // there, so a renamed one would silently fall back to its default at the next Restore.
  OrderedJson object = {{"id", route.id},
                        {"name", route.name},
                        {"source", route.source},
                        {"video", route.video},
                        {"audio", route.audio},
                        {"settings",
                         {{"width", route.settings.width},
                          {"height", route.settings.height},
                          {"fps", route.settings.fps},
                          {"bitrate", route.settings.bitrate}}},
                        {"receivers", std::move(receivers)},
                        {"on", route.on},
                        {"ingestPort", open ? route.ports.ingest : 0},
                        {"streamPort", open ? route.ports.stream : 0}};
  if (stats) {
    object["sourceConnected"] = stats->source_connected;
    object["bitrate"] = stats->bitrate;
  }
  return object;
}

// An IPv6 address of ten zero bytes followed by ff ff carries an IPv4 address in its last four
// bytes. Giving it in IPv4 form lets one computer compare equal as text whether its connection
// arrived on an IPv4 or an IPv6 socket.
std::string PlainIp(const net::IpAddress& ip) {
  const auto& b = ip.bytes;
  const bool mapped = ip.v6 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return net::IpAddress::V4(b[12], b[13], b[14], b[15]).ToString();
  return ip.ToString();
}

// Counts the open streams per address and lets each receiver use one up, in list order. Receivers
// at [a, a, b] with one stream from a give [true, false, false], so two nodes sharing an address
// are not both shown as connected by a single stream. `receiver_ips` must already be in PlainIp
// form.
std::vector<bool> ConnectedReceivers(const std::vector<std::string>& receiver_ips,
                                     const std::vector<std::string>& stream_addresses) {
  std::map<std::string, size_t> open;
  for (const std::string& address : stream_addresses) {
    const auto ip = net::IpAddress::Parse(address);
    // An address that cannot be parsed is counted under its own text.
    open[ip ? PlainIp(*ip) : address]++;
  }
  std::vector<bool> connected;
  connected.reserve(receiver_ips.size());
  for (const std::string& ip : receiver_ips) {
    // An empty address marks a node without a session, which is never matched.
    auto it = ip.empty() ? open.end() : open.find(ip);
    const bool here = it != open.end() && it->second > 0;
    if (here) it->second--;
    connected.push_back(here);
  }
  return connected;
}

// Takes "39200-39399" as the first and last port. The split is at the first dash, so in "1-2-3"
// the second part is "2-3" and fails the digit check. Equal or reversed ends are refused.
Result<PortRange> ParsePortRange(std::string_view text) {
  const Error wrong = Errorf("埠範圍 %q 應寫成「起-迄」，例如 39200-39399，至少兩個埠", BoundText(text, 64));
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return wrong;
  auto port = [](std::string_view digits) -> std::optional<uint16_t> {
    // At most five digits reach std::stoi, so the largest value it sees is 99999 and it cannot
    // throw for range. Signs and spaces are refused here too, though stoi would accept them.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const int value = std::stoi(std::string(digits));
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
  };
  const auto first = port(text.substr(0, dash));
  const auto last = port(text.substr(dash + 1));
  if (!first || !last || *first >= *last) return wrong;
  return PortRange{*first, *last};
}

// Gives a node at most one source duty and one receiver duty, possibly from different routes; the
// first fitting route in the list wins. A route whose port is 0 gives no duty, so a route that is
// on but has no open ports assigns nobody. Tickets are left for TicketedDuties to fill in.
Duties DutiesOf(const std::vector<Route>& routes, std::string_view node) {
  Duties duties;
  for (const Route& route : routes) {
    if (!route.on) continue;
    if (!duties.source && route.source == node && route.ports.ingest != 0) {
      control::InputSel select;
      select.video = route.video;
      select.audio = route.audio;
      duties.source = SourceDuty{route.id, route.ports.ingest, select, route.settings};
    }
    if (duties.receiver || route.ports.stream == 0) continue;
    for (const RouteReceiver& receiver : route.receivers) {
      if (receiver.node != node) continue;
      control::OutputSel output;
      output.display = receiver.display;
      output.mode = receiver.mode;
      duties.receiver = ReceiverDuty{route.id, route.ports.stream, output};
      break;
    }
  }
  return duties;
}

// Works out the messages that take a node from `before` to `after`: stops first, then the source
// duty, then the receiver duty. An empty `before` yields the full assignment, which is how
// NodeGreeted uses it.
std::vector<control::Msg> DutyMessages(const Duties& before, const Duties& after, std::string_view host) {
  std::vector<control::Msg> messages;
  std::set<std::string> stopped;
  auto stop = [&](const std::string& route) {
    // A node that loses both roles in the same route gets one stop, since the message names only
    // the route.
    if (!stopped.insert(route).second) return;
    messages.push_back({.type = std::string(control::kStop), .route_id = route});
  };
  // A stop is taken to end both roles in its route. If a node was source and receiver of A and
  // stays only its receiver, it gets a stop for A and then a new receive for A, because the stop
  // also clears what it is counted as holding below.
  if (before.source && (!after.source || after.source->route != before.source->route)) stop(before.source->route);
  if (before.receiver && (!after.receiver || after.receiver->route != before.receiver->route)) {
    stop(before.receiver->route);
  }
  // What the node still holds after the stops.
  const SourceDuty* held_source = before.source && !stopped.contains(before.source->route) ? &*before.source : nullptr;
  const ReceiverDuty* held_receiver = before.receiver && !stopped.contains(before.receiver->route) ? &*before.receiver
                                                                                                   : nullptr;

  if (after.source) {
    const SourceDuty& now = *after.source;
    // A new port or ticket needs a full assignment, as the node must connect again. Other changes
    // can be made on the running stream with a smaller message.
    const bool assign = !held_source || held_source->port != now.port || held_source->ticket != now.ticket;
    // Settings are posted ahead of the source message, so that a newly assigned source has them
    // before it is told to start.
    if (!held_source || held_source->settings != now.settings) {
      messages.push_back({.type = std::string(control::kSettings), .settings = now.settings});
    }
    if (assign) {
      messages.push_back({.type = std::string(control::kSource),
                          .select = now.select,
                          .route_id = now.route,
                          .addr = std::string(host),
                          .port = now.port,
                          .mode = std::string(control::kIngestPush),
                          .ticket = now.ticket});
    } else if (held_source->select != now.select) {
      // Same route, port and ticket, but another choice of video or audio: the assignment itself
      // stays.
      messages.push_back({.type = std::string(control::kInputs), .select = now.select});
    }
  }
  if (after.receiver) {
    const ReceiverDuty& now = *after.receiver;
    if (!held_receiver || held_receiver->port != now.port || held_receiver->ticket != now.ticket) {
      messages.push_back({.type = std::string(control::kReceive),
                          .output = now.output,
                          .route_id = now.route,
                          .addr = std::string(host),
                          .port = now.port,
                          .ticket = now.ticket});
    } else if (held_receiver->output != now.output) {
      // Only the display or the mode changed, so the node keeps its stream.
      messages.push_back({.type = std::string(control::kOutput), .output = now.output});
    }
  }
  return messages;
}

// Makes 48 hex digits from 24 random bytes; a byte 0xa7 becomes "a7". If the random source fails
// the ticket is "", which the lookups treat as no ticket and RenewTickets replaces at the next
// change.
std::string NewTicket() {
  std::array<uint8_t, 24> random{};
  if (Error err = sys::RandomBytes(random)) {
    log::Printf("產生媒體票券失敗，這次的指派沒有人能連上：%v", err);
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string ticket;
  ticket.reserve(random.size() * 2);
  for (const uint8_t byte : random) {
    ticket += kHex[byte >> 4];
    ticket += kHex[byte & 15];
  }
  return ticket;
}

// DutiesOf plus the tickets of `book`. The book must belong to the same state as `routes`:
// ApplyLocked pairs the old list with the old book and the new list with the new one, so that a
// renewed ticket shows up as a changed duty.
Duties RouteTable::TicketedDuties(const std::vector<Route>& routes, const std::string& node, const TicketBook& book) {
  Duties duties = DutiesOf(routes, node);
  auto find = [&](const auto& map, const std::string& route) {
    auto it = map.find({route, node});
    return it == map.end() ? std::string() : it->second;
  };
  if (duties.source) duties.source->ticket = find(book.source, duties.source->route);
  if (duties.receiver) duties.receiver->ticket = find(book.receiver, duties.receiver->route);
  return duties;
}

// Builds the new book from nothing, so tickets of ended assignments drop out by not being copied.
// A ticket is kept while route, node and port stay the same: changing a name or the bitrate keeps
// them, and moving the source from n1 to n2 gives n2 a new source ticket and the route a new
// viewer ticket, while the receivers keep theirs. Turning a route off and on again renews them
// all.
RouteTable::TicketBook RouteTable::RenewTickets(const std::vector<Route>& before, const std::vector<Route>& after,
                                                const TicketBook& book) {
  TicketBook next;
  std::set<std::string> nodes;
  for (const Route& route : after) {
    if (!route.on) continue;
    if (!route.source.empty()) nodes.insert(route.source);
    for (const RouteReceiver& receiver : route.receivers) nodes.insert(receiver.node);
  }
  for (const std::string& node : nodes) {
    const Duties was = TicketedDuties(before, node, book);
    const Duties now = DutiesOf(after, node);
    if (now.source) {
      // An earlier ticket that is empty counts as missing, so a failed NewTicket is tried again
      // here.
      const bool same = was.source && was.source->route == now.source->route && was.source->port == now.source->port &&
                        !was.source->ticket.empty();
      next.source[{now.source->route, node}] = same ? was.source->ticket : NewTicket();
    }
    if (now.receiver) {
      const bool same = was.receiver && was.receiver->route == now.receiver->route &&
                        was.receiver->port == now.receiver->port && !was.receiver->ticket.empty();
      next.receiver[{now.receiver->route, node}] = same ? was.receiver->ticket : NewTicket();
    }
  }
  // A viewer link shows what the route shows: it dies when the route goes
  // off or another computer becomes its source.
  for (const Route& route : after) {
    if (!route.on || route.ports.stream == 0) continue;
    // Viewer tickets belong to a route and not to a node, so the old route is looked up directly
    // instead of through the duties.
    const auto old = std::find_if(before.begin(), before.end(), [&](const Route& r) { return r.id == route.id; });
    const auto kept = book.viewer.find(route.id);
    const bool same = old != before.end() && old->on && old->source == route.source && old->ports == route.ports &&
                      kept != book.viewer.end() && !kept->second.empty();
    next.viewer[route.id] = same ? kept->second : NewTicket();
  }
  return next;
}

// `media` may be null. Then no ports are opened, Restore clears the saved ones, and NodeGreeted
// and NodeLeft do nothing.
RouteTable::RouteTable(Registry& registry, SessionTable& sessions, MediaPlane* media, std::string host,
                       std::function<void()> changed)
    : registry_(registry), sessions_(sessions), media_(media), host_(std::move(host)), changed_(std::move(changed)) {}

// Brings back what it can: an entry that cannot be read is skipped, a repeated id keeps its first
// entry, and a route that clashes with an earlier one is kept but turned off. The result is saved
// again at the end, so the registry holds the list as it was corrected.
void RouteTable::Restore() {
  std::lock_guard lock(mu_);
  const OrderedJson saved = registry_.Routes();
  std::vector<Route> routes;
  for (const OrderedJson& entry : saved) {
    if (routes.size() >= kMaxRoutes) break;
    // The readers take the plain JSON type, so the ordered entry is converted first.
    auto route = RouteFromJson(Json(entry), /*keep_ports=*/true);
    if (!route.ok()) {
      log::Printf("狀態檔裡有一個廣播讀不了，略過：%v", route.error());
      continue;
    }
    const bool taken = std::any_of(routes.begin(), routes.end(), [&](const Route& r) { return r.id == route->id; });
    if (taken) continue;
    if (std::string why = Conflict(routes, *route); !why.empty()) {
      log::Printf("狀態檔裡的廣播 %s 不能開啟（%s），改為關閉", Printable(route->id), why);
      route->on = false;
    }
    routes.push_back(std::move(route).value());
  }
  for (Route& route : routes) {
    if (!media_) {
      route.ports = {};
      continue;
    }
    if (!route.on) continue;
    // Asks with the saved ports and keeps whichever ones are answered. On failure the route stays
    // on with ports of 0, so it gives no duties until a later Put opens them.
    auto ports = media_->Open(route.id, route.ports);
    if (!ports.ok()) {
      log::Printf("廣播 %s 的媒體埠開不了，暫不指派：%v", Printable(route.id), ports.error());
      route.ports = {};
      continue;
    }
    route.ports = *ports;
  }
  routes_ = std::move(routes);
  // With no earlier routes and an empty book, each assignment gets a new ticket: tickets do not
  // outlive a restart.
  tickets_ = RenewTickets({}, routes_, {});
  GrantTicketsLocked();
  SaveLocked();
}

OrderedJson RouteTable::List() const {
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (const Route& route : routes_) {
    const RouteStats stats = StatsLocked(route);
    list.push_back(RouteToJson(route, &stats));
  }
  return OrderedJson{{"routes", std::move(list)}};
}

Result<OrderedJson> RouteTable::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Route& route : routes_) {
    if (route.id != id) continue;
    const RouteStats stats = StatsLocked(route);
    return RouteToJson(route, &stats);
  }
  return kErrUnknownRoute;
}

// Answers a copy, so the caller can go through it without the lock.
std::vector<Route> RouteTable::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::string RouteTable::CheckNodesLocked(const Route& route) const {
  // Tests whether Online has an answer, not what it is. A registered node that is off line passes;
  // only one the registry does not know is refused.
  if (!route.source.empty() && !registry_.Online(route.source)) {
    return Sprintf("不認得的來源節點 %s", route.source);
  }
  for (const RouteReceiver& receiver : route.receivers) {
    if (!registry_.Online(receiver.node)) return Sprintf("不認得的接收節點 %s", receiver.node);
  }
  return Conflict(routes_, route);
}

// Works on a copy of the list, so that a refusal, a full table or ports that cannot be opened
// leave the current routes and assignments as they were.
Result<OrderedJson> RouteTable::Put(const Route& wanted) {
  std::lock_guard lock(mu_);
  if (std::string why = CheckNodesLocked(wanted); !why.empty()) return NewError(why);
  std::vector<Route> next = routes_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Route& r) { return r.id == wanted.id; });
  if (it == next.end()) {
    if (next.size() >= kMaxRoutes) return Errorf("廣播數已達上限（%d）", kMaxRoutes);
    // Inserting can move the vector's elements, so the iterator is taken from the insert's result.
    it = next.insert(next.end(), wanted);
  } else {
    // The wanted route's own ports are dropped for those the table already has, so that an edit
    // keeps the addresses nodes are using.
    const RoutePorts kept = it->ports;
    *it = wanted;
    it->ports = kept;
  }
  if (it->on && media_) {
    // Must come before ApplyLocked, because duties and tickets are derived from the ports and a
    // port of 0 gives none. It is called for a route already on as well, with the ports it has.
    auto ports = media_->Open(it->id, it->ports);
    if (!ports.ok()) return Errorf("%w：%v", kErrMediaFailed, ports.error());
    it->ports = *ports;
  }
  // Copied before the list is moved away, since `it` points into it.
  const Route applied = *it;
  ApplyLocked(std::move(next));
  const RouteStats stats = StatsLocked(applied);
  return RouteToJson(applied, &stats);
}

// Takes the route out of the list and leaves the rest to ApplyLocked, which sees it missing, stops
// its nodes and closes its ports if it was on.
Error RouteTable::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<Route> next = routes_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Route& r) { return r.id == id; });
  if (it == next.end()) return kErrUnknownRoute;
  next.erase(it);
  ApplyLocked(std::move(next));
  return Error();
}

// The one path by which a change takes effect. `next` must already be checked and have its ports,
// as nothing here can refuse it.
void RouteTable::ApplyLocked(std::vector<Route> next) {
  std::vector<Route> before = std::move(routes_);
  routes_ = std::move(next);
  auto find = [](const std::vector<Route>& routes, const std::string& id) -> const Route* {
    for (const Route& route : routes) {
      if (route.id == id) return &route;
    }
    return nullptr;
  };

  // Assignments first, so that a node hears "stop" before its stream ends.
  std::set<std::string> nodes;
  // Gathers nodes from both lists. A node dropped from a route is named only in the old one, and
  // would otherwise not be told to stop.
  for (const auto* routes : {&before, &routes_}) {
    for (const Route& route : *routes) {
      if (!route.source.empty()) nodes.insert(route.source);
      for (const RouteReceiver& receiver : route.receivers) nodes.insert(receiver.node);
    }
  }
  // The old book is kept until the messages are worked out, because the comparison below needs the
  // tickets the nodes were last given.
  const TicketBook old_tickets = std::move(tickets_);
  tickets_ = RenewTickets(before, routes_, old_tickets);
  for (const std::string& node : nodes) {
    const Duties was = TicketedDuties(before, node, old_tickets);
    const Duties now = TicketedDuties(routes_, node, tickets_);
    if (was != now) SendLocked(node, DutyMessages(was, now, host_));
  }

  if (media_) {
    for (const Route& old : before) {
      const Route* still = find(routes_, old.id);
      // Closes a route that was on and is now off or gone. One that was off before has nothing to
      // close.
      if (old.on && (!still || !still->on)) media_->Close(old.id);
    }
    // Every route is told its tickets, so that those of ended or changed
    // assignments die at once.
    GrantTicketsLocked();
  }
  SaveLocked();
  // Runs with mu_ still held, after the new list has gone to the registry.
  if (changed_) changed_();
}

// Brings a node that has just connected into line with the table. If it reports being source of A
// while the table has it as source of B, it gets a stop for A, then the settings and source
// message for B.
void RouteTable::NodeGreeted(const std::string& node, const std::optional<control::Status>& reported) {
  std::lock_guard lock(mu_);
  if (!media_) return;
  const Duties duties = TicketedDuties(routes_, node, tickets_);
  std::vector<control::Msg> messages;
  if (reported) {
    // What the node held before its connection broke, for routes it has
    // lost meanwhile. Its current duties are sent whole below.
    // A route id no route could have is not sent back: a stop of every
    // route ("") does the same.
    auto stop_id = [](const std::string& id) { return CheckRouteId(id).empty() ? id : std::string(); };
    // A set, so that a route stale in both roles is stopped once. Stops go ahead of the full
    // duties, so a stop for a route the node still has in its other role is followed by that
    // role's assignment.
    std::set<std::string> stale;
    if (reported->source_assigned && (!duties.source || duties.source->route != reported->source_route_id)) {
      stale.insert(stop_id(reported->source_route_id));
    }
    if (reported->receiving && (!duties.receiver || duties.receiver->route != reported->receiver_route_id)) {
      stale.insert(stop_id(reported->receiver_route_id));
    }
    for (const std::string& route : stale) messages.push_back({.type = std::string(control::kStop), .route_id = route});
  }
  for (control::Msg& msg : DutyMessages({}, duties, host_)) messages.push_back(std::move(msg));
  SendLocked(node, messages);
  // The new connection may come from another address, so the media plane is told again where this
  // source sends from.
  for (const Route& route : routes_) {
    if (route.on && route.source == node) AllowSourceLocked(route);
  }
}

// Routes that are off count too: a node named in one has to be taken out of it before it can be
// removed.
Error RouteTable::RemoveNode(const std::string& node) {
  // Under the table's lock, so that no change can name the node between
  // the check and its removal.
  std::lock_guard lock(mu_);
  for (const Route& route : routes_) {
    const bool named = route.source == node || std::any_of(route.receivers.begin(), route.receivers.end(),
                                                           [&](const RouteReceiver& r) { return r.node == node; });
    if (named) return Errorf("%w：廣播「%s」", kErrNodeInRoute, route.name.empty() ? route.id : route.name);
  }
  LV_ASSIGN_OR_RETURN(const uint64_t session, registry_.Remove(node));
  if (session != 0) sessions_.Close(session);
  return Error();
}

// Grants the node's source routes again with the address SessionIp finds now, which is "" once the
// session has ended. Receivers need no such step, as their tickets are granted without an address.
void RouteTable::NodeLeft(const std::string& node) {
  std::lock_guard lock(mu_);
  if (!media_) return;
  for (const Route& route : routes_) {
    if (route.on && route.source == node) AllowSourceLocked(route);
  }
}

// Messages for a node that is off line are dropped, not queued. Nothing is lost by that, since
// NodeGreeted sends the full duties when it comes back.
void RouteTable::SendLocked(const std::string& node, const std::vector<control::Msg>& messages) {
  if (messages.empty()) return;
  const uint64_t session = registry_.CurrentSession(node);
  if (session == 0) return;
  const auto entry = sessions_.Find(session);
  if (!entry) return;
  for (const control::Msg& msg : messages) entry->link->Post(msg);
}

// The address the node's current session comes from, in PlainIp form so that it compares with
// other addresses as text; "" when there is no session.
std::string RouteTable::SessionIp(const std::string& node) const {
  const uint64_t session = registry_.CurrentSession(node);
  if (session == 0) return "";
  const auto entry = sessions_.Find(session);
  return entry ? PlainIp(entry->remote.ip) : std::string();
}

void RouteTable::AllowSourceLocked(const Route& route) {
  if (!media_ || !route.on || route.ports.ingest == 0) return;
  const auto ticket = tickets_.source.find({route.id, route.source});
  media_->AllowSource(route.id, SessionIp(route.source), ticket == tickets_.source.end() ? "" : ticket->second);
}

// Hands over the complete set for the route: one ticket per receiver that has one, plus the viewer
// ticket. Empty tickets are left out, so that a failed NewTicket does not put "" among the
// accepted ones.
void RouteTable::SetReceiverTicketsLocked(const Route& route) {
  if (!media_ || !route.on || route.ports.stream == 0) return;
  std::vector<std::string> tickets;
  for (const RouteReceiver& receiver : route.receivers) {
    const auto ticket = tickets_.receiver.find({route.id, receiver.node});
    if (ticket != tickets_.receiver.end() && !ticket->second.empty()) tickets.push_back(ticket->second);
  }
  const auto viewer = tickets_.viewer.find(route.id);
  if (viewer != tickets_.viewer.end() && !viewer->second.empty()) tickets.push_back(viewer->second);
  media_->SetReceiverTickets(route.id, std::move(tickets));
}

void RouteTable::GrantTicketsLocked() {
  for (const Route& route : routes_) {
    AllowSourceLocked(route);
    SetReceiverTicketsLocked(route);
  }
}

// Someone who may change routes gets the viewer ticket. Anyone else gets a ticket only when asking
// from the address of a receiver's current session, and then it is that receiver's own. If two
// receivers share the address, the first in the list that has a ticket is used.
Result<std::string> RouteTable::ViewerTicket(const std::string& id, bool may_change, const net::IpAddress& from) const {
  std::lock_guard lock(mu_);
  const auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == id; });
  if (route == routes_.end() || !route->on || route->ports.stream == 0) return kErrUnknownRoute;
  if (may_change) {
    const auto viewer = tickets_.viewer.find(id);
    if (viewer != tickets_.viewer.end() && !viewer->second.empty()) return viewer->second;
    return kErrNoTicket;
  }
  const std::string ip = PlainIp(from);
  for (const RouteReceiver& receiver : route->receivers) {
    // A receiver that is off line has the address "", which never equals the caller's.
    if (SessionIp(receiver.node) != ip) continue;
    const auto ticket = tickets_.receiver.find({id, receiver.node});
    if (ticket != tickets_.receiver.end() && !ticket->second.empty()) return ticket->second;
  }
  return kErrNoTicket;
}

// The flags start as false, one per receiver, so the result has the right length even when the
// route is off or has no ports.
RouteStats RouteTable::StatsLocked(const Route& route) const {
  RouteStats stats;
  stats.connected.assign(route.receivers.size(), false);
  if (!media_ || !route.on || route.ports.ingest == 0) return stats;
  const MediaStats media = media_->Stats(route.id);
  stats.source_connected = media.source_connected;
  stats.bitrate = media.bitrate;
  std::vector<std::string> ips;
  ips.reserve(route.receivers.size());
  // Addresses are gathered in receiver order, and a node that is off line still adds its "", so
  // the indexes of the answer stay aligned.
  for (const RouteReceiver& receiver : route.receivers) ips.push_back(SessionIp(receiver.node));
  stats.connected = ConnectedReceivers(ips, media.receiver_addresses);
  return stats;
}

// Passes null for the stats, so the ports of routes that are off are saved too and Restore can ask
// for the same ones. The whole list is replaced each time; the registry decides when it is
// written.
void RouteTable::SaveLocked() {
  OrderedJson list = OrderedJson::array();
  for (const Route& route : routes_) list.push_back(RouteToJson(route, nullptr));
  registry_.SetRoutes(std::move(list));
}

}  // namespace lv::hub
