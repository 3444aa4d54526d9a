// HTTP/1.1 requests and responses as plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lv::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  // The first value of the field, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Whether any value of the field, read as a comma-separated list,
  // contains `token` (compared without regard to case), as in
  // "Connection: keep-alive, Upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// `text` without HTTP's optional white space (spaces and tabs) at either
// end; other white space is part of the value, and refused or kept by the
// parser as the grammar says.
std::string_view TrimOws(std::string_view text);

struct Request {
  std::string method;
  std::string target;     // as sent: "/api/info?x=1"
  std::string path;       // the target's path, still percent-encoded
  std::string query;      // after "?", without it
  int version_minor = 1;  // HTTP/1.<minor>
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;
  int version_minor = 1;
  Headers headers;
  std::string body;
  // The body was longer than the reader's limit and was cut there.
  bool truncated = false;
};

// The standard reason phrase ("Not Found"), or "Status" for codes it does
// not know.
std::string_view StatusText(int status);

// Decodes %XX escapes of one path segment; nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view segment);
// Escapes a text for use as one path segment.
std::string PathEscape(std::string_view segment);

}  // namespace lv::http
