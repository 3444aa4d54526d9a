/*
 * Turns a control message into JSON text and back. Encode builds an ordered document from the
 * record; Decode parses under size and depth limits, then lets an ObjectReader copy the known keys
 * into a fresh Msg, ignoring unknown ones. Functions such as ReadStatus are passed to that reader,
 * which calls them with a nested reader for each inner object. The single reads return no error:
 * it collects in the reader, and Decode tests it after the last read. A new field needs a line on
 * both the encoding and the decoding side, under the same key.
 */
#include "control/msg.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "control/ticket.h"

namespace lv::control {
namespace {

using Json = nlohmann::ordered_json;

// --- encoding -------------------------------------------------------------

void PutString(Json& out, const char* key, const std::string& value) {
  // An empty value is left out, and on decoding a missing key leaves the record's field as it was
  // initialised.
  if (!value.empty()) out[key] = value;
}
// Zero is left out, so the receiver cannot tell it from an absent value. Fields that appear even
// at zero are assigned directly, as quality is in EncodeStatus.
void PutInt(Json& out, const char* key, int64_t value) {
  if (value != 0) out[key] = value;
}
void PutBool(Json& out, const char* key, bool value) {
  if (value) out[key] = true;
}

Json EncodeStatus(const Status& s) {
  Json out = Json::object();
  out["streaming"] = s.streaming;
  out["assignmentStateKnown"] = s.assignment_state_known;
  out["sourceAssigned"] = s.source_assigned;
  PutString(out, "sourceRouteId", s.source_route_id);
  out["receiving"] = s.receiving;
  PutString(out, "receiverRouteId", s.receiver_route_id);
  out["quality"] = s.quality;
  PutInt(out, "bitrate", s.bitrate);
  PutInt(out, "dropped", s.dropped);
  PutString(out, "note", s.note);
  PutBool(out, "playbackClosed", s.playback_closed);
  PutString(out, "at", s.at);
  return out;
}

Json EncodeInput(const Input& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["kind"] = in.kind;
  out["name"] = in.name;
  PutInt(out, "w", in.width);
  PutInt(out, "h", in.height);
  PutBool(out, "primary", in.primary);
  PutBool(out, "loopback", in.loopback);
  PutString(out, "note", in.note);
  return out;
}

// Position and size are written even when zero, unlike the size of an input, so a display at the
// origin still carries its x and y.
Json EncodeDisplay(const Display& d) {
  Json out = Json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["x"] = d.x;
  out["y"] = d.y;
  out["w"] = d.width;
  out["h"] = d.height;
  PutBool(out, "primary", d.primary);
  return out;
}

// With nothing selected this yields an empty object, which the decoder still turns into a present
// record.
Json EncodeOutput(const OutputSel& o) {
  Json out = Json::object();
  PutString(out, "display", o.display);
  PutString(out, "displayName", o.display_name);
  PutString(out, "mode", o.mode);
  return out;
}

Json EncodeSelect(const InputSel& s) {
  Json out = Json::object();
  PutString(out, "video", s.video);
  PutString(out, "videoName", s.video_name);
  PutString(out, "audio", s.audio);
  PutString(out, "audioName", s.audio_name);
  return out;
}

Json EncodeSettings(const Settings& s) {
  Json out = Json::object();
  PutInt(out, "bitrate", s.bitrate);
  PutInt(out, "width", s.width);
  PutInt(out, "height", s.height);
  PutInt(out, "fps", s.fps);
  return out;
}

// --- decoding -------------------------------------------------------------

// Reads the known keys of one JSON object into a record. The first value
// of the wrong type is remembered and ends the decoding.
class ObjectReader {
 public:
  // Only a reference to the object is kept, so the JSON value must outlive the reader. The `where`
  // path appears in error texts and grows by one key per nesting: Msg, then Msg.status.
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
  // A string of at most `max_bytes`; a longer one is an error, never cut.
  void BoundedString(const char* key, std::string& into, size_t max_bytes) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Mismatch(key, "string", *v);
      // Taken by reference, so an oversized string is measured before it is copied. The size is in
      // bytes, not characters, and exactly `max_bytes` passes.
      const auto& text = v->get_ref<const std::string&>();
      if (text.size() > max_bytes) {
        if (!error_)
          error_ = Errorf("json: field %s.%s has %d bytes, more than %d", where_, key, text.size(), max_bytes);
        return;
      }
      into = text;
    }
  }
  void Int(const char* key, int64_t& into) {
    if (const Json* v = Find(key)) {
      // The library parses non-negative integers as unsigned, and 9223372036854775808 would turn
      // negative in an int64_t, so it is refused. So is a number written with a fraction, even
      // 1.0, because it is parsed as a float.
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
      // The record is filled on the side and moved in only when its reader holds no error, so a
      // failed object leaves the optional as it was.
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
      // Checked before anything is reserved or read; a list of exactly kMaxListLength entries
      // passes.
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
        // A null entry keeps its place as a default record, so a list of null and one object gives
        // two records, while a number or string entry is an error.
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
  // An error already set is kept. A string under "port" gives: json: cannot unmarshal string into
  // field Msg.port of type int. The void result lets the readers leave with `return
  // Mismatch(...)`.
  void Mismatch(const char* key, const char* wanted, const Json& value) {
    if (!error_) {
      error_ = Errorf("json: cannot unmarshal %s into field %s.%s of type %s", value.type_name(), where_, key, wanted);
    }
  }

  const Json& object_;
  std::string where_;
  Error error_;
};

// The parameters follow the call made by Object and List: the nested reader, then the record to
// fill. The keys must match those in EncodeStatus, since a misspelt one reads as missing and
// raises no error.
void ReadStatus(ObjectReader& r, Status& s) {
  r.Bool("streaming", s.streaming);
  r.Bool("assignmentStateKnown", s.assignment_state_known);
  r.Bool("sourceAssigned", s.source_assigned);
  r.String("sourceRouteId", s.source_route_id);
  r.Bool("receiving", s.receiving);
  r.String("receiverRouteId", s.receiver_route_id);
  r.Int("quality", s.quality);
  r.Int("bitrate", s.bitrate);
  r.Int("dropped", s.dropped);
  r.String("note", s.note);
  r.Bool("playbackClosed", s.playback_closed);
  r.String("at", s.at);
}

void ReadInput(ObjectReader& r, Input& in) {
  r.String("id", in.id);
  r.String("kind", in.kind);
  r.String("name", in.name);
  r.Int("w", in.width);
  r.Int("h", in.height);
  r.Bool("primary", in.primary);
  r.Bool("loopback", in.loopback);
  r.String("note", in.note);
}

void ReadDisplay(ObjectReader& r, Display& d) {
  r.String("id", d.id);
  r.String("name", d.name);
  r.Int("x", d.x);
  r.Int("y", d.y);
  r.Int("w", d.width);
  r.Int("h", d.height);
  r.Bool("primary", d.primary);
}

void ReadOutput(ObjectReader& r, OutputSel& o) {
  r.String("display", o.display);
  r.String("displayName", o.display_name);
  r.String("mode", o.mode);
}

void ReadSelect(ObjectReader& r, InputSel& s) {
  r.String("video", s.video);
  r.String("videoName", s.video_name);
  r.String("audio", s.audio);
  r.String("audioName", s.audio_name);
}

void ReadSettings(ObjectReader& r, Settings& s) {
  r.Int("bitrate", s.bitrate);
  r.Int("width", s.width);
  r.Int("height", s.height);
  r.Int("fps", s.fps);
}

}  // namespace

bool Status::IsZero() const { return *this == Status{}; }
bool OutputSel::IsZero() const { return *this == OutputSel{}; }
bool InputSel::IsZero() const { return *this == InputSel{}; }
bool Settings::IsZero() const { return *this == Settings{}; }

// The type is written even when empty, and the keys come out in the order of these assignments.
// Optional records are tested for presence, not content, so one that is set but holds only
// defaults is still sent.
std::string Encode(const Msg& m) {
  Json out = Json::object();
  out["type"] = m.type;
  PutString(out, "id", m.id);
  PutString(out, "name", m.name);
  PutString(out, "kind", m.kind);
  PutString(out, "ingest", m.ingest);
  PutString(out, "platform", m.platform);
  PutString(out, "version", m.version);
  PutString(out, "token", m.token);
  PutInt(out, "mediaPort", m.media_port);
  PutString(out, "host", m.host);
  PutString(out, "mac", m.mac);
  PutBool(out, "ok", m.ok);
  PutString(out, "hubVersion", m.hub_version);
  PutInt(out, "heartbeatSec", m.heartbeat_sec);
  if (m.status) out["status"] = EncodeStatus(*m.status);
  if (m.inputs) {
    // A present but empty list is sent as [], which the receiver can tell from no list at all.
    Json list = Json::array();
    for (const Input& in : *m.inputs) list.push_back(EncodeInput(in));
    out["inputs"] = std::move(list);
  }
  if (m.displays) {
    Json list = Json::array();
    for (const Display& d : *m.displays) list.push_back(EncodeDisplay(d));
    out["displays"] = std::move(list);
  }
  if (m.output) out["output"] = EncodeOutput(*m.output);
  if (m.settings) out["settings"] = EncodeSettings(*m.settings);
  if (m.select) out["select"] = EncodeSelect(*m.select);
  PutString(out, "routeId", m.route_id);
  PutString(out, "addr", m.addr);
  PutInt(out, "port", m.port);
  PutString(out, "mode", m.mode);
  PutString(out, "message", m.message);
  PutString(out, "challenge", m.challenge);
  PutString(out, "proof", m.proof);
  PutString(out, "publicKey", m.public_key);
  PutString(out, "session", m.session);
  PutString(out, "ticket", m.ticket);
  // Invalid UTF-8 from a device name must not make the status unsendable.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Msg> Decode(std::string_view text) {
  // The `whole` limit keeps its default of true, so anything but white space after the message
  // makes the parse fail.
  LV_ASSIGN_OR_RETURN(Json parsed, ParseOrderedJson(text, {.max_bytes = kMaxEncodedSize, .max_depth = kMaxDepth}));
  if (!parsed.is_object()) return Errorf("json: cannot unmarshal %s into a message", parsed.type_name());
  Msg m;
  ObjectReader r(parsed, "Msg");
  r.String("type", m.type);
  r.String("id", m.id);
  r.String("name", m.name);
  r.String("kind", m.kind);
  r.String("ingest", m.ingest);
  r.String("platform", m.platform);
  r.String("version", m.version);
  r.String("token", m.token);
  r.Int("mediaPort", m.media_port);
  r.String("host", m.host);
  r.String("mac", m.mac);
  r.Bool("ok", m.ok);
  r.String("hubVersion", m.hub_version);
  r.Int("heartbeatSec", m.heartbeat_sec);
  r.Object("status", m.status, ReadStatus);
  r.List("inputs", m.inputs, ReadInput);
  r.List("displays", m.displays, ReadDisplay);
  r.Object("output", m.output, ReadOutput);
  r.Object("settings", m.settings, ReadSettings);
  r.Object("select", m.select, ReadSelect);
  r.String("routeId", m.route_id);
  r.String("addr", m.addr);
  r.Int("port", m.port);
  r.String("mode", m.mode);
  r.String("message", m.message);
  // These four have their own byte cap on top of the limit on the whole message.
  r.BoundedString("challenge", m.challenge, kMaxTrustFieldLength);
  r.BoundedString("proof", m.proof, kMaxTrustFieldLength);
  r.BoundedString("publicKey", m.public_key, kMaxTrustFieldLength);
  r.BoundedString("session", m.session, kMaxTrustFieldLength);
  r.String("ticket", m.ticket);
  // The reads above carry on after an error, so the message may be partly filled at this point;
  // returning the error discards it.
  if (r.error()) return r.error();
  // A missing or empty ticket skips the check; one that fails it rejects the whole message.
  if (!m.ticket.empty()) {
    if (Error err = CheckTicket(m.ticket)) return Errorf("json: field Msg.ticket: %v", err);
  }
  return m;
}

}  // namespace lv::control
