/*
 * Checks conversion between UTF-8 and UTF-16, replacement of malformed input and counting by
 * characters.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace lv {
namespace {

TEST(Utf8Test, RoundTripsThroughUtf16) {
  for (std::string text : {"", "ascii", "王小明", "C:\\Users\\王小明\\node.json", "emoji \xF0\x9F\x98\x80"}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  }
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
}

TEST(Utf8Test, InvalidInputIsReplacedNotDropped) {
  // The literal is split because a hex escape takes every hex digit after it, and b is one.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("a\xff"
                                    "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_TRUE(DecodeUtf8("\xC0\x80").invalid);      // overlong
  EXPECT_TRUE(DecodeUtf8("\xED\xA0\x80").invalid);  // surrogate
  EXPECT_TRUE(DecodeUtf8("\xE7\x8E").invalid);      // truncated
}

TEST(Utf8Test, CountsCharacters) {
  // The space counts too: two characters, one space, two characters.
  EXPECT_EQ(Utf8Length("主要 螢幕"), 5u);
  EXPECT_EQ(Utf8Prefix("王小明", 2), "王小");
}

}  // namespace
}  // namespace lv
