#include "control/msg.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace lv::control {
namespace {

using Json = nlohmann::ordered_json;

// --- encoding -------------------------------------------------------------

void PutString(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
void PutInt(Json& out, const char* key, int64_t value) {
  if (value != 0) out[key] = value;
}
void PutBool(Json& out, const char* key, bool value) {
  if (value) out[key] = true;
}

Json EncodeStatus(const Status& s) {
  Json out = Json::object();
  out["streaming"] = s.Streaming;
  out["assignmentStateKnown"] = s.AssignmentStateKnown;
  out["sourceAssigned"] = s.SourceAssigned;
  PutString(out, "sourceRouteId", s.SourceRouteID);
  out["receiving"] = s.Receiving;
  PutString(out, "receiverRouteId", s.ReceiverRouteID);
  out["quality"] = s.Quality;
  PutInt(out, "bitrate", s.Bitrate);
  PutInt(out, "dropped", s.Dropped);
  PutString(out, "note", s.Note);
  PutBool(out, "playbackClosed", s.PlaybackClosed);
  PutString(out, "at", s.At);
  return out;
}

Json EncodeInput(const Input& in) {
  Json out = Json::object();
  out["id"] = in.ID;
  out["kind"] = in.Kind;
  out["name"] = in.Name;
  PutInt(out, "w", in.Width);
  PutInt(out, "h", in.Height);
  PutBool(out, "primary", in.Primary);
  PutBool(out, "loopback", in.Loopback);
  PutString(out, "note", in.Note);
  return out;
}

Json EncodeDisplay(const Display& d) {
  Json out = Json::object();
  out["id"] = d.ID;
  out["name"] = d.Name;
  out["x"] = d.X;
  out["y"] = d.Y;
  out["w"] = d.Width;
  out["h"] = d.Height;
  PutBool(out, "primary", d.Primary);
  return out;
}

Json EncodeOutput(const OutputSel& o) {
  Json out = Json::object();
  PutString(out, "display", o.Display);
  PutString(out, "displayName", o.DisplayName);
  PutString(out, "mode", o.Mode);
  return out;
}

Json EncodeSelect(const InputSel& s) {
  Json out = Json::object();
  PutString(out, "video", s.Video);
  PutString(out, "videoName", s.VideoName);
  PutString(out, "audio", s.Audio);
  PutString(out, "audioName", s.AudioName);
  return out;
}

Json EncodeSettings(const Settings& s) {
  Json out = Json::object();
  PutInt(out, "bitrate", s.Bitrate);
  PutInt(out, "width", s.Width);
  PutInt(out, "height", s.Height);
  PutInt(out, "fps", s.FPS);
  return out;
}

// --- decoding -------------------------------------------------------------

// Reads the known keys of one JSON object into a record. The first value
// of the wrong type is remembered and ends the decoding.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const Json* Find(const char* key) {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;  // null leaves the zero value
    return &*it;
  }

  void String(const char* key, std::string& into) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Mismatch(key, "string", *v);
      into = v->get<std::string>();
    }
  }
  void Int(const char* key, int64_t& into) {
    if (const Json* v = Find(key)) {
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() &&
            v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        into = v->get<int64_t>();
        return;
      }
      Mismatch(key, "int", *v);
    }
  }
  void Bool(const char* key, bool& into) {
    if (const Json* v = Find(key)) {
      if (!v->is_boolean()) return Mismatch(key, "bool", *v);
      into = v->get<bool>();
    }
  }
  // A nested object; `read` fills the record from its reader.
  template <class T, class Fill>
  void Object(const char* key, std::optional<T>& into, Fill fill) {
    if (const Json* v = Find(key)) {
      if (!v->is_object()) return Mismatch(key, "object", *v);
      T record{};
      ObjectReader nested(*v, where_ + "." + key);
      fill(nested, record);
      if (nested.error_) {
        error_ = nested.error_;
        return;
      }
      into = std::move(record);
    }
  }
  template <class T, class Fill>
  void List(const char* key, std::optional<std::vector<T>>& into, Fill fill) {
    if (const Json* v = Find(key)) {
      if (!v->is_array()) return Mismatch(key, "array", *v);
      if (v->size() > kMaxListLength) {
        if (!error_) {
          error_ = Errorf("json: field %s.%s has %d entries, more than %d", where_, key, v->size(), kMaxListLength);
        }
        return;
      }
      std::vector<T> records;
      records.reserve(v->size());
      for (const Json& element : *v) {
        T record{};
        if (!element.is_null()) {
          if (!element.is_object()) return Mismatch(key, "array of objects", element);
          ObjectReader nested(element, where_ + "." + key);
          fill(nested, record);
          if (nested.error_) {
            error_ = nested.error_;
            return;
          }
        }
        records.push_back(std::move(record));
      }
      into = std::move(records);
    }
  }

  const Error& error() const { return error_; }

 private:
  void Mismatch(const char* key, const char* wanted, const Json& value) {
    if (!error_) {
      error_ = Errorf("json: cannot unmarshal %s into field %s.%s of type %s", value.type_name(), where_, key, wanted);
    }
  }

  const Json& object_;
  std::string where_;
  Error error_;
};

void ReadStatus(ObjectReader& r, Status& s) {
  r.Bool("streaming", s.Streaming);
  r.Bool("assignmentStateKnown", s.AssignmentStateKnown);
  r.Bool("sourceAssigned", s.SourceAssigned);
  r.String("sourceRouteId", s.SourceRouteID);
  r.Bool("receiving", s.Receiving);
  r.String("receiverRouteId", s.ReceiverRouteID);
  r.Int("quality", s.Quality);
  r.Int("bitrate", s.Bitrate);
  r.Int("dropped", s.Dropped);
  r.String("note", s.Note);
  r.Bool("playbackClosed", s.PlaybackClosed);
  r.String("at", s.At);
}

void ReadInput(ObjectReader& r, Input& in) {
  r.String("id", in.ID);
  r.String("kind", in.Kind);
  r.String("name", in.Name);
  r.Int("w", in.Width);
  r.Int("h", in.Height);
  r.Bool("primary", in.Primary);
  r.Bool("loopback", in.Loopback);
  r.String("note", in.Note);
}

void ReadDisplay(ObjectReader& r, Display& d) {
  r.String("id", d.ID);
  r.String("name", d.Name);
  r.Int("x", d.X);
  r.Int("y", d.Y);
  r.Int("w", d.Width);
  r.Int("h", d.Height);
  r.Bool("primary", d.Primary);
}

void ReadOutput(ObjectReader& r, OutputSel& o) {
  r.String("display", o.Display);
  r.String("displayName", o.DisplayName);
  r.String("mode", o.Mode);
}

void ReadSelect(ObjectReader& r, InputSel& s) {
  r.String("video", s.Video);
  r.String("videoName", s.VideoName);
  r.String("audio", s.Audio);
  r.String("audioName", s.AudioName);
}

void ReadSettings(ObjectReader& r, Settings& s) {
  r.Int("bitrate", s.Bitrate);
  r.Int("width", s.Width);
  r.Int("height", s.Height);
  r.Int("fps", s.FPS);
}

}  // namespace

bool Status::IsZero() const { return *this == Status{}; }
bool OutputSel::IsZero() const { return *this == OutputSel{}; }
bool InputSel::IsZero() const { return *this == InputSel{}; }
bool Settings::IsZero() const { return *this == Settings{}; }

std::string Encode(const Msg& m) {
  Json out = Json::object();
  out["type"] = m.Type;
  PutString(out, "id", m.ID);
  PutString(out, "name", m.Name);
  PutString(out, "kind", m.Kind);
  PutString(out, "ingest", m.Ingest);
  PutString(out, "platform", m.Platform);
  PutString(out, "version", m.Version);
  PutString(out, "token", m.Token);
  PutInt(out, "mediaPort", m.MediaPort);
  PutString(out, "host", m.Host);
  PutString(out, "mac", m.MAC);
  PutBool(out, "ok", m.OK);
  PutString(out, "hubVersion", m.HubVersion);
  PutInt(out, "heartbeatSec", m.HeartbeatSec);
  if (m.Status) out["status"] = EncodeStatus(*m.Status);
  if (m.Inputs) {
    Json list = Json::array();
    for (const Input& in : *m.Inputs) list.push_back(EncodeInput(in));
    out["inputs"] = std::move(list);
  }
  if (m.Displays) {
    Json list = Json::array();
    for (const Display& d : *m.Displays) list.push_back(EncodeDisplay(d));
    out["displays"] = std::move(list);
  }
  if (m.Output) out["output"] = EncodeOutput(*m.Output);
  if (m.Settings) out["settings"] = EncodeSettings(*m.Settings);
  if (m.Select) out["select"] = EncodeSelect(*m.Select);
  PutString(out, "routeId", m.RouteID);
  PutString(out, "addr", m.Addr);
  PutInt(out, "port", m.Port);
  PutString(out, "mode", m.Mode);
  PutString(out, "message", m.Message);
  // Invalid UTF-8 from a device name must not make the status unsendable.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Msg> Decode(std::string_view text) {
  LV_ASSIGN_OR_RETURN(Json parsed, ParseOrderedJson(text, {.max_bytes = kMaxEncodedSize, .max_depth = kMaxDepth}));
  if (!parsed.is_object()) return Errorf("json: cannot unmarshal %s into a message", parsed.type_name());
  Msg m;
  ObjectReader r(parsed, "Msg");
  r.String("type", m.Type);
  r.String("id", m.ID);
  r.String("name", m.Name);
  r.String("kind", m.Kind);
  r.String("ingest", m.Ingest);
  r.String("platform", m.Platform);
  r.String("version", m.Version);
  r.String("token", m.Token);
  r.Int("mediaPort", m.MediaPort);
  r.String("host", m.Host);
  r.String("mac", m.MAC);
  r.Bool("ok", m.OK);
  r.String("hubVersion", m.HubVersion);
  r.Int("heartbeatSec", m.HeartbeatSec);
  r.Object("status", m.Status, ReadStatus);
  r.List("inputs", m.Inputs, ReadInput);
  r.List("displays", m.Displays, ReadDisplay);
  r.Object("output", m.Output, ReadOutput);
  r.Object("settings", m.Settings, ReadSettings);
  r.Object("select", m.Select, ReadSelect);
  r.String("routeId", m.RouteID);
  r.String("addr", m.Addr);
  r.Int("port", m.Port);
  r.String("mode", m.Mode);
  r.String("message", m.Message);
  if (r.error()) return r.error();
  return m;
}

}  // namespace lv::control
