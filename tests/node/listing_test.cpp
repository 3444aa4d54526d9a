/*
 * Checks the text of the input listing to the last space, first the column layout alone, then a
 * whole listing with its defaults and warnings.
 */
#include "node/listing.h"

#include <gtest/gtest.h>

namespace lv::node {
namespace {

// Padding counts characters, not bytes: 螢 is one short of 名稱, so one space of padding and the gap
// of two make three.
TEST(ListingTest, ColumnsAlignByCharacters) {
  EXPECT_EQ(AlignColumns({{"ID", "名稱", "x"}, {"screen:1", "螢", ""}}),
            "ID        名稱  x\n"
            "screen:1  螢   \n");
}

TEST(ListingTest, WholeListing) {
  std::vector<Input> inputs{
      {"screen:1", "screen", "螢幕 1", 1920, 1080, true, false, "", ""},
      {"screen:2", "screen", "螢幕 2", 1280, 720, false, false, "GDI", ""},
      {"audio:system", "audio", "系統聲音", 0, 0, false, true, "", ""},
  };
  EXPECT_EQ(FormatListing(inputs, {"注意一"}),
            "ID            種類      名稱    解析度        備註\n"
            "screen:1      screen  螢幕 1  1920x1080  主要 \n"
            "screen:2      screen  螢幕 2  1280x720   GDI\n"
            "audio:system  audio   系統聲音             系統聲音 \n"
            "\n"
            "沒有指定時會用：視訊 螢幕 2／音訊 系統聲音\n"
            "（視訊預設挑副螢幕而不是主螢幕：投影機上的東西本來就是給全班看的，\n"
            "  主螢幕上有老師的信箱與成績單。）\n"
            "⚠ 注意一\n");
  // With no inputs both defaults say so.
  EXPECT_NE(FormatListing({}, {}).find("視訊 （沒有）／音訊 （沒有）"), std::string::npos);
}

}  // namespace
}  // namespace lv::node
