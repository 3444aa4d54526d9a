// The control messages between a node and the hub, and the registry
// records they carry.
//
// Every message in both directions is one Msg: a "type" and the union of
// all fields any message may carry, each left out when empty. The nested
// records are optional: present-but-empty ("inputs":[], "settings":{}) and
// absent are different things, and the node relies on the difference (a
// "source" without "select" keeps the previous input choice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lv::control {

using NodeKind = std::string;   // "both" by default
using Ingest = std::string;     // "push"
using PlayMode = std::string;   // "audio", "video"; anything else: both
using InputKind = std::string;  // "screen", "camera", "audio"

inline constexpr std::string_view kIngestPush = "push";
inline constexpr std::string_view kPlayAudio = "audio";
inline constexpr std::string_view kPlayVideo = "video";

struct Status {
  bool streaming = false;
  bool assignment_state_known = false;
  bool source_assigned = false;
  std::string source_route_id;
  bool receiving = false;
  std::string receiver_route_id;
  int64_t quality = 0;
  int64_t bitrate = 0;
  int64_t dropped = 0;
  std::string note;
  bool playback_closed = false;
  // RFC 3339 date-time; empty is the zero instant. The node never sets it.
  std::string at;

  bool IsZero() const;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Input {
  std::string id;
  InputKind kind;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  bool primary = false;
  bool loopback = false;
  std::string note;
  friend bool operator==(const Input&, const Input&) = default;
};

struct Display {
  std::string id;
  std::string name;
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool primary = false;
  friend bool operator==(const Display&, const Display&) = default;
};

struct OutputSel {
  std::string display;
  std::string display_name;
  PlayMode mode;
  bool IsZero() const;
  friend bool operator==(const OutputSel&, const OutputSel&) = default;
};

struct InputSel {
  std::string video;
  std::string video_name;
  std::string audio;
  std::string audio_name;
  bool IsZero() const;
  friend bool operator==(const InputSel&, const InputSel&) = default;
};

struct Settings {
  int64_t bitrate = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t fps = 0;
  bool IsZero() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Every field has an initializer, so that a message names only the fields it
// carries: `{.type = "error", .message = text}`.
struct Msg {
  std::string type{};
  std::string id{};
  std::string name{};
  NodeKind kind{};
  control::Ingest ingest{};
  std::string platform{};
  std::string version{};
  std::string token{};
  int64_t media_port = 0;
  std::string host{};
  std::string mac{};
  bool ok = false;
  std::string hub_version{};
  int64_t heartbeat_sec = 0;
  std::optional<control::Status> status{};
  std::optional<std::vector<Input>> inputs{};
  std::optional<std::vector<Display>> displays{};
  std::optional<OutputSel> output{};
  std::optional<control::Settings> settings{};
  std::optional<InputSel> select{};
  std::string route_id{};
  std::string addr{};
  int64_t port = 0;
  std::string mode{};
  std::string message{};
  // The proofs of "Trust" in ARCHITECTURE.md, in their text forms: a node
  // that trusts a hub key sends a challenge and its public key in "hello";
  // the hub answers with a proof, a session and a challenge of its own in
  // "welcome"; the node's proof then comes in "proof". Decode checks only
  // their bounds; the trust module reads them strictly where they are used.
  std::string challenge{};
  std::string proof{};
  std::string public_key{};
  std::string session{};
  // "source" and "receive": what the node presents on the route's media
  // ports (control/ticket.h); "" when the hub gives none.
  std::string ticket{};
  friend bool operator==(const Msg&, const Msg&) = default;
};

// One JSON object, keys in field order, empty fields left out.
std::string Encode(const Msg& msg);

// Unknown keys are ignored; a known key whose value has the wrong JSON type
// makes the whole message undecodable. A null value counts as absent.
// Every failure is an error value, whatever the text holds: a number beyond
// any type's range, invalid UTF-8, nesting or a list beyond the bounds
// below. A number is an integer field's value only when it is written as an
// integer within int64. A "ticket" must be empty or have a ticket's form.
Result<Msg> Decode(std::string_view text);

// Bounds of a decodable message: far above what a node with every device
// of a classroom PC sends, low enough that one message costs little.
inline constexpr size_t kMaxEncodedSize = 1 << 20;
inline constexpr int kMaxDepth = 32;            // unknown keys may nest, within this
inline constexpr size_t kMaxListLength = 1024;  // "inputs", "displays"
// "challenge", "proof", "publicKey", "session": every valid value is
// shorter (91 characters at most); a longer one makes the message
// undecodable rather than being carried around.
inline constexpr size_t kMaxTrustFieldLength = 128;

// Message types.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kInputs = "inputs";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kReceive = "receive";
inline constexpr std::string_view kStop = "stop";
// The node's proof, after a "welcome" that proved the hub.
inline constexpr std::string_view kProof = "proof";

}  // namespace lv::control
