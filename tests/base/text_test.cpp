/*
 * Covers trimming, ASCII case handling, the search for hidden characters and the escaped form that
 * Printable gives. The last test works out how much Printable keeps when the text exceeds its
 * limit.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace lv {
namespace {

TEST(TextTest, TrimAndCase) {
  // The ideographic space U+3000 counts as white space; the stray byte FF below does not and is
  // kept.
  EXPECT_EQ(TrimSpace("\u3000 lab-1\t\n"), "lab-1");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimRightAll("a///", '/'), "a");
  EXPECT_EQ(ToLowerAscii("Hub-ÄB"), "hub-Äb");
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-length"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abd"));
}

TEST(TextTest, HiddenCharacters) {
  struct Case {
    std::string_view text;
    bool hidden;
  } cases[] = {
      {"教室-01", false},
      {"", false},
      {"a\nb", true},
      {"a\x7f", true},
      {"\xc2\x85", true},         // C1 control
      {"lab\u202e10-bal", true},  // right-to-left override
      {"a\u2066b", true},         // isolate
      {"a\u200fb", true},         // right-to-left mark
      {"\xff", true},             // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(HasHiddenCharacter(c.text), c.hidden) << Printable(c.text);
}

TEST(TextTest, PrintableEscapes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"0.6.7", "0.6.7"},
      {"老師的電腦", "老師的電腦"},
      {"1\n2026/11/11 11:19:20 [node] forged", "1\\n2026/11/11 11:19:20 [node] forged"},
      {"a\\nb", "a\\\\nb"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"\r\t", "\\r\\t"},
      {"x\u202ey", "x\\u202ey"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.want);
}

TEST(TextTest, PrintableCutsLongText) {
  EXPECT_EQ(Printable(std::string(20, 'a'), 20), std::string(20, 'a'));
  const std::string cut = Printable(std::string(21, 'a'), 20);
  // The ellipsis takes 3 bytes and (21 bytes) takes 10, which leaves 20 - 13 = 7 for the text.
  EXPECT_EQ(cut, "aaaaaaa…(21 bytes)");
  EXPECT_LE(cut.size(), 20u);
  // Never inside a character or an escape.
  const std::string wide = Printable("教教教教教教教教教教", 20);
  // Seven bytes are left again, and two three-byte characters use six of them; a third would not
  // fit.
  EXPECT_EQ(wide, "教教…(30 bytes)");
  EXPECT_LE(Printable(std::string(1 << 20, '\n')).size(), kPrintableLimit);
  // The limit applies to the escaped form: 11 newlines become 22 bytes, so the text is cut to
  // three two-byte escapes, yet the mark counts the 11 input bytes.
  EXPECT_EQ(Printable(std::string(11, '\n'), 20), "\\n\\n\\n…(11 bytes)");
}

}  // namespace
}  // namespace lv
