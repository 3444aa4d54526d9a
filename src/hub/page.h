// The hub's web pages (console, browser receiver, this computer's page),
// built into the program from the files in src/hub/web.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::hub {

struct EmbeddedFile {
  std::string_view name;  // relative to src/hub/web: "index.html"
  std::string_view bytes;
};

// Every file built into the program; defined by the generated file.
std::span<const EmbeddedFile> EmbeddedFiles();

struct Page {
  std::string_view content_type;
  std::string_view bytes;
};

// The page served at a request path ("/", "/receiver.html", "/console.js");
// nullopt for any other path. The console (index.html) is served at "/"
// only. The path is matched as it stands, without unescaping, so nothing
// but the built-in files can ever be named.
std::optional<Page> FindPage(std::string_view path);

// Every path FindPage answers, for setting up routes.
std::vector<std::string> PagePaths();

}  // namespace lv::hub
