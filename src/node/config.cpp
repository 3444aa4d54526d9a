/*
 * Loads, completes and stores the node's JSON settings, and works out facts about the machine: its
 * id, name, MAC address and FFmpeg path. LoadConfig reads the file under a size cap, decodes it,
 * fills the gaps and passes the result to SaveConfig, so that an id made once is found again at
 * the next start. NewNodeIDFrom and LocalMACFrom hold the logic on plain arguments, while
 * NewNodeID and LocalMAC gather those arguments from the system.
 */
#include "node/config.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "trust/keys.h"

namespace lv::node {

std::string version = "dev";

namespace {

using Json = nlohmann::ordered_json;

// Far above what five short texts take, far below what could hurt.
constexpr uint64_t kConfigFileLimit = 64 * 1024;

// Go's encoding of a string inside JSON, which keeps UTF-8 as it is.
std::string JsonString(const std::string& value) {
  // Bytes that are not valid UTF-8 become the replacement character; the library's default handler
  // would throw on them instead.
  return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Config> DecodeConfig(std::string_view text) {
  // Every complaint of the parser (syntax, numbers beyond any type's range,
  // nesting) is a broken file, never an exception leaving the decoder.
  LV_ASSIGN_OR_RETURN(Json parsed, ParseOrderedJson(text, {.max_bytes = kConfigFileLimit}));
  if (!parsed.is_object()) return Errorf("json: cannot unmarshal %s into a configuration", parsed.type_name());
  Config config;
  struct Field {
    const char* key;
    std::string* into;
  } fields[] = {{"hub", &config.hub},   {"token", &config.token}, {"id", &config.id},
                {"name", &config.name}, {"kind", &config.kind},   {"hubKey", &config.hub_key}};
  // An absent or null key leaves the empty string, which LoadConfig treats as a gap; any other
  // non-string value is an error. Keys outside this table are ignored, so they are gone once the
  // file is written back.
  for (const Field& field : fields) {
    auto it = parsed.find(field.key);
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Errorf("json: cannot unmarshal %s into field Config.%s of type string", it->type_name(), field.key);
    }
    *field.into = it->get<std::string>();
  }
  if (!config.hub_key.empty()) {
    if (auto key = trust::ParsePublicKey(config.hub_key); !key.ok()) return Errorf("hubKey：%w", key.error());
  }
  return config;
}

// The file whole, or "設定檔壞了" when it is larger than any configuration
// the node writes could be, or a device or pipe that may never end.
Result<std::string> ReadConfigFile(std::string_view file) {
  // The kind of file is tested before it is opened, because reading a pipe could block. A missing
  // file already fails here, and LoadConfig recognises that error by kErrNotExist, so it must not
  // be reworded.
  LV_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Stat(file));
  if (!info.is_regular && !info.is_directory) return Errorf("設定檔壞了（%s）：不是一般檔案", file);
  if (info.size > kConfigFileLimit) {
    return Errorf("設定檔壞了（%s）：檔案太大（%d 位元組，上限 %d）", file, info.size, kConfigFileLimit);
  }
  LV_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(file));
  // It may have grown since it was looked at.
  if (text.size() > kConfigFileLimit) {
    return Errorf("設定檔壞了（%s）：檔案太大（%d 位元組，上限 %d）", file, text.size(), kConfigFileLimit);
  }
  return text;
}

bool IsRegularFile(const std::string& file) {
  Result<fs::FileInfo> info = fs::Stat(file);
  return info.ok() && info->is_regular;
}

}  // namespace

std::string DefaultConfigPath() {
  // An unset variable and an empty one are treated alike.
  const std::string program_data = sys::GetEnv("ProgramData").value_or("");
  if (program_data.empty()) return "lumenvale-node.json";
  return path::Join({program_data, "Lumenvale", "node.json"});
}

// JsonString quotes and escapes each value, so a quotation mark or line break in a name cannot
// break the file. Empty values are still written, as in "token": "", except for hubKey, whose
// whole line is left out.
std::string EncodeConfig(const Config& c) {
  return "{\n  \"hub\": " + JsonString(c.hub) + ",\n  \"token\": " + JsonString(c.token) +
         ",\n  \"id\": " + JsonString(c.id) + ",\n  \"name\": " + JsonString(c.name) +
         ",\n  \"kind\": " + JsonString(c.kind) +
         (c.hub_key.empty() ? "" : ",\n  \"hubKey\": " + JsonString(c.hub_key)) + "\n}";
}

// The key follows the configuration file's folder, so a node started with another folder's
// configuration also uses another key.
std::string NodeKeyPath(std::string_view config_path) {
  return path::Join({path::Dir(config_path), std::string(trust::kNodeKeyFileName)});
}

Error SaveConfig(std::string_view file, const Config& config) {
  // The folder has to exist before the file can be written into it. The 0755 mode concerns folders
  // only; the file gets owner-only access, as it holds the token.
  LV_TRY(fs::MkdirAll(path::Dir(file), 0755));
  // Replaced whole: a crash in the middle of the write leaves the old file,
  // and with it the node's identity.
  return fs::WriteFileAtomic(file, EncodeConfig(config), fs::Access::kOwnerOnly);
}

Result<Config> LoadConfig(std::string_view file) {
  Config config;
  Result<std::string> text = ReadConfigFile(file);
  if (!text) {
    // Only a missing file counts as empty. Any other read or decoding error returns before the
    // SaveConfig below, so a file that could not be understood is never overwritten with defaults.
    if (!Is(text.error(), fs::kErrNotExist)) return text.error();
  } else {
    Result<Config> decoded = DecodeConfig(*text);
    if (!decoded) return Errorf("設定檔壞了（%s）：%w", file, decoded.error());
    config = std::move(*decoded);
  }
  bool filled = false;
  if (config.hub.empty()) {
    config.hub = kDefaultHub;
    filled = true;
  }
  if (config.kind.empty()) {
    config.kind = kDefaultKind;
    filled = true;
  }
  if (config.name.empty()) {
    config.name = HostName();
    filled = true;
  }
  // A generated id ends in random digits, so it differs on each call. It has to reach the file, or
  // the node would appear under a new identity at the next start.
  if (config.id.empty()) {
    config.id = NewNodeID();
    filled = true;
  }
  // The caller writes again and reports a failure there.
  if (filled) (void)SaveConfig(file, config);
  return config;
}

std::string TrimLocalSuffix(std::string_view host) {
  constexpr std::string_view kLocal = ".local";
  if (host.size() > 5 && host.ends_with(kLocal)) host.remove_suffix(kLocal.size());
  return std::string(host);
}

std::string HostName() {
  Result<std::string> host = sys::HostName();
  if (!host) return "";
  return TrimLocalSuffix(*host);
}

// Keeps ASCII letters, digits and "-" of the trimmed host name and appends a suffix that tells
// equal host names apart. "Lab PC.local" with random bytes 0a 1b 2c 3d gives "Lab-PC-0a1b2c3d"; a
// name of two Chinese characters gives "--" before the suffix.
std::string NewNodeIDFrom(const Result<std::string>& host, const std::function<Error(std::span<uint8_t>)>& random,
                          int64_t unix_nanos) {
  const std::string name = host.ok() ? TrimLocalSuffix(*host) : std::string();
  std::string id;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      id += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "-" per character, however many bytes it takes.
    id += '-';
    i += DecodeUtf8(std::string_view(name).substr(i)).length;
  }
  // Reached when the host name could not be read or was empty after trimming; a name of unusable
  // characters has become dashes and is not empty.
  if (id.empty()) id = "windows";
  uint8_t bytes[4] = {};
  if (random(bytes).ok()) {
    return Sprintf("%s-%02x%02x%02x%02x", id, bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  // Without random bytes the last five decimal digits of the clock serve instead:
  // 1700000000123456789 gives 56789.
  return Sprintf("%s-%d", id, unix_nanos % 100000);
}

std::string NewNodeID() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return NewNodeIDFrom(sys::HostName(), sys::RandomBytes, now);
}

std::string LocalMACFrom(const std::optional<net::IpAddress>& local_ip, const std::vector<net::Interface>& interfaces) {
  std::string fallback;
  for (const net::Interface& itf : interfaces) {
    // Only an interface that is up, is not loopback and has a six-byte hardware address can be
    // reported.
    if (itf.hardware_address.size() != 6 || !itf.up || itf.loopback) continue;
    if (local_ip && !local_ip->IsLoopback()) {
      for (const net::InterfaceAddress& address : itf.addresses) {
        if (address.ip == *local_ip) return net::FormatHardwareAddress(itf.hardware_address);
      }
    }
    if (fallback.empty() && !itf.addresses.empty()) fallback = net::FormatHardwareAddress(itf.hardware_address);
  }
  return fallback;
}

std::string LocalMAC(std::string_view hub) {
  std::optional<net::IpAddress> local_ip;
  {
    // Connecting a UDP socket sends nothing; it only makes the system pick
    // the local address that would reach the hub.
    CancelSource resolve(Context::Background(), std::chrono::seconds(1));
    Result<net::UdpSocket> probe = net::UdpSocket::Connect(resolve.context(), hub);
    if (probe) {
      local_ip = probe->LocalEndpoint().ip;
      probe->Close();
    }
  }
  Result<std::vector<net::Interface>> interfaces = net::ListInterfaces();
  if (!interfaces) return "";
  return LocalMACFrom(local_ip, *interfaces);
}

std::string HostPort(std::string_view host, int port) {
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and 39100 give
  // "[::1]:39100". The host must come without brackets, since they would be doubled.
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::string FindFFmpeg() {
  const std::string name = "ffmpeg" + std::string(sys::kExeSuffix);
  if (Result<std::string> exe = sys::ExecutablePath()) {
    const std::string dir = path::Dir(*exe);
    // A copy shipped with the program wins over one on the search path. The regular-file test
    // keeps a folder of that name from being taken for the program.
    for (const std::string& candidate : {path::Join({dir, name}), path::Join({dir, "..", "Resources", name})}) {
      if (IsRegularFile(candidate)) return candidate;
    }
  }
  if (Result<std::string> found = sys::LookPath("ffmpeg")) return *found;
  for (const char* candidate : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    if (Result<std::string> found = sys::LookPath(candidate)) return *found;
  }
  return "";
}

}  // namespace lv::node
