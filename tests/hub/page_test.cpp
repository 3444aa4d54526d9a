/*
 * Checks the lookup from a request path to a built-in page: FindPage gives back either a content
 * type with its bytes or nothing, and PagePaths lists the paths that are served. The tests sample
 * known paths, look at both ends of one page, try near misses, and then hold the list, the lookup
 * and the embedded file table against each other. They share no state, so their order does not
 * matter.
 */
#include "hub/page.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace lv::hub {
namespace {

TEST(PageTest, ServesEachBuiltInFileWithItsType) {
  struct Case {
    const char* path;
    const char* type;
    const char* contains;
  };
  for (const Case& c : {
           Case{"/", "text/html; charset=utf-8", "<title>Lumenvale 中控台</title>"},
           Case{"/receiver.html", "text/html; charset=utf-8", "<title>Lumenvale"},
           Case{"/local.html", "text/html; charset=utf-8", "<title>Lumenvale"},
           Case{"/console.js", "text/javascript; charset=utf-8", "\"use strict\";"},
           Case{"/receiver.js", "text/javascript; charset=utf-8", "MediaSource"},
           Case{"/style.css", "text/css; charset=utf-8", "body"},
       }) {
    const std::optional<Page> page = FindPage(c.path);
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->content_type, c.type) << c.path;
    EXPECT_NE(page->bytes.find(c.contains), std::string_view::npos) << c.path;
  }
}

// The bytes are the files themselves: multi-byte text and the last byte
// survive the build step.
TEST(PageTest, KeepsTheFilesBytesWhole) {
  const std::optional<Page> console = FindPage("/");
  ASSERT_TRUE(console);
  EXPECT_TRUE(console->bytes.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(console->bytes.ends_with("</html>\n"));
  EXPECT_EQ(console->bytes.find('\0'), std::string_view::npos);
}

TEST(PageTest, NamesNothingElse) {
  // Paths match by exact text: no query is cut off, no escape decoded, no dot segment resolved and
  // no letter case folded, so "/console.JS" misses although "/console.js" is served.
  for (const char* path : {"", "index.html", "/index.html", "//", "//receiver.html", "/receiver.html/",
                           "/receiver.html?route=x", "/../page.cpp", "/web/console.js", "/%2e%2e/page.h", "/console.JS",
                           "/console", "/./console.js", "/nope.html"}) {
    EXPECT_FALSE(FindPage(path)) << path;
  }
}

TEST(PageTest, ListsEveryPathItServes) {
  const std::vector<std::string> paths = PagePaths();
  const std::set<std::string> unique(paths.begin(), paths.end());
  // The set drops repeats, so equal sizes mean no path is listed twice.
  EXPECT_EQ(unique.size(), paths.size());
  EXPECT_TRUE(unique.contains("/"));
  EXPECT_TRUE(unique.contains("/receiver.html"));
  EXPECT_TRUE(unique.contains("/local.html"));
  EXPECT_FALSE(unique.contains("/index.html"));
  for (const std::string& path : paths) EXPECT_TRUE(FindPage(path)) << path;
  EXPECT_EQ(paths.size(), EmbeddedFiles().size());
}

}  // namespace
}  // namespace lv::hub
