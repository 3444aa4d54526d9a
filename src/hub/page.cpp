/*
 * Looks request paths up among the embedded files by exact name and picks the content type from
 * the suffix; FindPage and PagePaths share the index.html exception, so change them together.
 */
#include "hub/page.h"

namespace lv::hub {

namespace {

constexpr std::string_view kIndex = "index.html";

struct Type {
  std::string_view suffix;
  std::string_view content_type;
};

constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
};

std::string_view ContentType(std::string_view name) {
  for (const Type& type : kTypes) {
    // Case counts: "a.JS" matches no suffix and gets the fallback type.
    if (name.ends_with(type.suffix)) return type.content_type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<Page> FindPage(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string_view name = path.substr(1);
  // The console has one address.
  if (name == kIndex) return std::nullopt;
  // Must follow the check above, or "/" would be refused as well.
  if (name.empty()) name = kIndex;
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    if (file.name == name) return Page{ContentType(file.name), file.bytes};
  }
  return std::nullopt;
}

std::vector<std::string> PagePaths() {
  std::vector<std::string> paths = {"/"};
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    // Already listed as "/"; FindPage refuses "/index.html".
    if (file.name != kIndex) paths.push_back("/" + std::string(file.name));
  }
  return paths;
}

}  // namespace lv::hub
