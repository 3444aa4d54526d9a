// The hub's broadcasts ("routes"): one source node and its inputs, the
// quality it encodes at, and the receivers that play it.
//
// The first half is the model: values, their bounds, the JSON of the API
// and of the state file, and what each node must be doing for a set of
// routes (its duties) with the control messages that take it from one set
// of duties to another. The second half, RouteTable, keeps the routes of a
// running hub: it checks changes against the roster, opens and closes the
// routes' ports on the media plane, tells the nodes their assignments over
// their control sessions and has the state file keep the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "control/msg.h"
#include "hub/media.h"
#include "hub/registry.h"
#include "hub/session.h"

namespace lv::hub {

inline constexpr size_t kMaxRoutes = 64;
inline constexpr size_t kMaxReceiversPerRoute = 1000;
inline constexpr size_t kMaxRouteIdBytes = 64;
inline constexpr size_t kMaxRouteNameBytes = 256;
// The largest route (every receiver, each id and display at its longest,
// the display all escapes) fits within this.
inline constexpr size_t kMaxRouteBodyBytes = 512 * 1024;

// A change that names a route the hub does not have.
extern const Error kErrUnknownRoute;
// A change the media plane could not carry out (no free port and the like).
extern const Error kErrMediaFailed;
// A node that a route still names cannot be taken off the roster.
extern const Error kErrNodeInRoute;

struct RouteReceiver {
  std::string node{};
  std::string display{};  // "" plays where the node chooses
  std::string mode{};     // "", "both", "audio", "video"
  friend bool operator==(const RouteReceiver&, const RouteReceiver&) = default;
};

// Every field has an initializer, so that designated initializers may
// leave fields out.
struct Route {
  std::string id{};
  std::string name{};
  std::string source{};  // node id; "" only while off
  std::string video{};   // input ids; "" lets the node choose
  std::string audio{};
  control::Settings settings{};
  std::vector<RouteReceiver> receivers{};
  bool on = false;
  // The ports the media plane gave the route, kept so that a restarted hub
  // offers the same ones and nodes need not be told again.
  RoutePorts ports{};
  friend bool operator==(const Route&, const Route&) = default;
};

// What is wrong with a route id, or "" when nothing is. Ids travel as
// path segments and query values, so only their length and visible
// characters are asked of them, and no slash.
std::string CheckRouteId(std::string_view id);

// A route from its JSON object, checked field by field: types, lengths,
// visible text and number ranges. Unknown keys and the answer-only fields
// are ignored. With `keep_ports` the ports are read too (the state file);
// the API never sets them.
Result<Route> RouteFromJson(const nlohmann::json& object, bool keep_ports);

// The body of a PUT of route `path_id`: one JSON object within
// kMaxRouteBodyBytes whose "id", when present, is `path_id`. Every failure
// is an error value with a message for the console.
Result<Route> ParseRouteBody(std::string_view body, std::string_view path_id);

// How a running route is doing, for the API's answers.
struct RouteStats {
  bool source_connected = false;
  int64_t bitrate = 0;
  // One per receiver, in the route's order.
  std::vector<bool> connected{};
};

// The route's JSON: the API's answer when `stats` is given, the state
// file's entry (with its ports) when not.
nlohmann::ordered_json RouteToJson(const Route& route, const RouteStats* stats);

// Which receivers count as connected, given the IP of each receiver's
// control session ("" when off line) and the addresses of the stream
// connections: connections from one IP are shared out among the receivers
// on that IP, in order, one each.
std::vector<bool> ConnectedReceivers(const std::vector<std::string>& receiver_ips,
                                     const std::vector<std::string>& stream_addresses);

// An IP address as text in the one form both sides of a comparison use:
// an IPv4 address mapped into IPv6 becomes the IPv4 address.
std::string PlainIp(const net::IpAddress& ip);

// "39200-39399" → the range; both ends ports, the first not above the
// last, and room for one route (two ports) at least.
Result<PortRange> ParsePortRange(std::string_view text);

// What a node does for the routes that are on and have their ports.
// A duty's ticket is what the node presents on the route's port; it is
// renewed whenever the node is assigned the role anew.
struct SourceDuty {
  std::string route{};
  uint16_t port = 0;
  control::InputSel select{};
  control::Settings settings{};
  std::string ticket{};
  friend bool operator==(const SourceDuty&, const SourceDuty&) = default;
};
struct ReceiverDuty {
  std::string route{};
  uint16_t port = 0;
  control::OutputSel output{};
  std::string ticket{};
  friend bool operator==(const ReceiverDuty&, const ReceiverDuty&) = default;
};
struct Duties {
  std::optional<SourceDuty> source{};
  std::optional<ReceiverDuty> receiver{};
  friend bool operator==(const Duties&, const Duties&) = default;
};

// The node's duties, without tickets. A node is the source of one route
// and a receiver of one route at most (RouteTable refuses more); the
// first route found wins.
Duties DutiesOf(const std::vector<Route>& routes, std::string_view node);

// A new media ticket from the system's random source (192 bits, as hex);
// "" when the source fails, which lets nobody in.
std::string NewTicket();

// Wrapped by a ticket asked of a route by someone it is not given to.
extern const Error kErrNoTicket;

// The messages, in order, that take a node from `before` to `after`, the
// hub's ports being on `host`. Only what changed is sent: "inputs",
// "settings" or "output" alone when only that changed. A "stop" names a
// route and ends both of the node's roles in it, so a role that goes on in
// a stopped route is assigned again after the stop. A new source
// assignment carries its input choice even when empty (an empty choice
// means the node's defaults, not its previous route's inputs) and comes
// after its settings, so that the node starts encoding as asked. A new
// ticket is a new assignment.
std::vector<control::Msg> DutyMessages(const Duties& before, const Duties& after, std::string_view host);

// The routes of a running hub. Safe from any thread. The media plane, the
// registry and the session table are called with the table's lock held,
// and none of them calls back into it.
//
// Without a media plane no route gets ports, and a route without ports
// gives no node a duty: the routes are kept and answered (ports 0) but no
// assignment is sent.
class RouteTable {
 public:
  // `host` is where nodes reach the hub's ports; `changed` is called after
  // every change of the routes.
  RouteTable(Registry& registry, SessionTable& sessions, MediaPlane* media, std::string host,
             std::function<void()> changed);

  // Takes the routes the state file held and opens those that are on.
  void Restore();

  // {"routes":[…]} with each route's stats.
  nlohmann::ordered_json List() const;
  // The route's answer, or kErrUnknownRoute.
  Result<nlohmann::ordered_json> Get(const std::string& id) const;
  // Creates or replaces the route and answers it. Errors: a bad value or
  // unknown node (a message for the console), kErrMediaFailed.
  Result<nlohmann::ordered_json> Put(const Route& route);
  // kErrUnknownRoute for a route the hub does not have.
  Error Delete(const std::string& id);

  // Takes a node off the roster and ends its session. A node that a route
  // still names is kept (kErrNodeInRoute), so that no route is left
  // pointing at a node the hub no longer knows; kErrUnknownNode when the
  // roster has no such node.
  Error RemoveNode(const std::string& node);

  // A node's session has been welcomed: it gets its assignments again, and
  // an assignment it still reports holding for a route it no longer has
  // is stopped. `reported` is the status of its greeting.
  void NodeGreeted(const std::string& node, const std::optional<control::Status>& reported);
  // A node's session has ended (or been replaced).
  void NodeLeft(const std::string& node);

  std::vector<Route> Routes() const;

  // The ticket for the browser stream of route `id` (on, with its ports):
  // to who may change routes (`may_change`) the route's viewer ticket; to
  // a computer at `from` whose node receives the route, that node's own
  // receiver ticket (the computer holds it already). kErrUnknownRoute, or
  // kErrNoTicket for anyone else.
  Result<std::string> ViewerTicket(const std::string& id, bool may_change, const net::IpAddress& from) const;

 private:
  // The tickets of the routes that are on: per (route, node) for the
  // roles, and per route for the browser stream's viewers.
  struct TicketBook {
    std::map<std::pair<std::string, std::string>, std::string> source;
    std::map<std::pair<std::string, std::string>, std::string> receiver;
    std::map<std::string, std::string> viewer;
  };
  // The node's duties with their tickets from `book`.
  static Duties TicketedDuties(const std::vector<Route>& routes, const std::string& node, const TicketBook& book);
  // The tickets for `after`, kept from `book` for every role and viewer
  // link that goes on unchanged from `before`, new for the rest.
  static TicketBook RenewTickets(const std::vector<Route>& before, const std::vector<Route>& after,
                                 const TicketBook& book);
  // Hands the media plane the tickets of every route that is on.
  void GrantTicketsLocked();
  // Applies `next` as the whole set of routes: media, assignments, state.
  // Called with mu_ held.
  void ApplyLocked(std::vector<Route> next);
  void SendLocked(const std::string& node, const std::vector<control::Msg>& messages);
  // The IP of the node's current control session, "" when off line.
  std::string SessionIp(const std::string& node) const;
  void AllowSourceLocked(const Route& route);
  void SetReceiverTicketsLocked(const Route& route);
  RouteStats StatsLocked(const Route& route) const;
  std::string CheckNodesLocked(const Route& route) const;
  void SaveLocked();

  Registry& registry_;
  SessionTable& sessions_;
  MediaPlane* const media_;
  const std::string host_;
  const std::function<void()> changed_;

  // Held while a change is decided and its messages are queued, so that
  // every node sees the changes in the order they were made.
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  TicketBook tickets_;
};

}  // namespace lv::hub
