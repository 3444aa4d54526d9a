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
  bool Streaming = false;
  bool AssignmentStateKnown = false;
  bool SourceAssigned = false;
  std::string SourceRouteID;
  bool Receiving = false;
  std::string ReceiverRouteID;
  int64_t Quality = 0;
  int64_t Bitrate = 0;
  int64_t Dropped = 0;
  std::string Note;
  bool PlaybackClosed = false;
  // RFC 3339 date-time; empty is the zero instant. The node never sets it.
  std::string At;

  bool IsZero() const;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Input {
  std::string ID;
  InputKind Kind;
  std::string Name;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Primary = false;
  bool Loopback = false;
  std::string Note;
  friend bool operator==(const Input&, const Input&) = default;
};

struct Display {
  std::string ID;
  std::string Name;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Primary = false;
  friend bool operator==(const Display&, const Display&) = default;
};

struct OutputSel {
  std::string Display;
  std::string DisplayName;
  PlayMode Mode;
  bool IsZero() const;
  friend bool operator==(const OutputSel&, const OutputSel&) = default;
};

struct InputSel {
  std::string Video;
  std::string VideoName;
  std::string Audio;
  std::string AudioName;
  bool IsZero() const;
  friend bool operator==(const InputSel&, const InputSel&) = default;
};

struct Settings {
  int64_t Bitrate = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t FPS = 0;
  bool IsZero() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Msg {
  std::string Type;
  std::string ID;
  std::string Name;
  NodeKind Kind;
  control::Ingest Ingest;
  std::string Platform;
  std::string Version;
  std::string Token;
  int64_t MediaPort = 0;
  std::string Host;
  std::string MAC;
  bool OK = false;
  std::string HubVersion;
  int64_t HeartbeatSec = 0;
  std::optional<control::Status> Status;
  std::optional<std::vector<Input>> Inputs;
  std::optional<std::vector<Display>> Displays;
  std::optional<OutputSel> Output;
  std::optional<control::Settings> Settings;
  std::optional<InputSel> Select;
  std::string RouteID;
  std::string Addr;
  int64_t Port = 0;
  std::string Mode;
  std::string Message;
  friend bool operator==(const Msg&, const Msg&) = default;
};

// One JSON object, keys in field order, empty fields left out.
std::string Encode(const Msg& msg);

// Unknown keys are ignored; a known key whose value has the wrong JSON type
// makes the whole message undecodable. A null value counts as absent.
// Every failure is an error value, whatever the text holds: a number beyond
// any type's range, invalid UTF-8, nesting or a list beyond the bounds
// below. A number is an integer field's value only when it is written as an
// integer within int64.
Result<Msg> Decode(std::string_view text);

// Bounds of a decodable message: far above what a node with every device
// of a classroom PC sends, low enough that one message costs little.
inline constexpr size_t kMaxEncodedSize = 1 << 20;
inline constexpr int kMaxDepth = 32;            // unknown keys may nest, within this
inline constexpr size_t kMaxListLength = 1024;  // "inputs", "displays"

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

}  // namespace lv::control
