/*
 * Pins down the path functions, which work on text alone. The rules are passed in with each call
 * instead of being taken from the machine, so Windows and POSIX behaviour are both tested on
 * either system and none of the paths has to exist.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace lv::path {
namespace {

// A ".." removes the name before it, is dropped at a root and is kept at the start of a relative
// path. "C:" alone means the current folder of that drive, hence "C:." and not "C:\".
TEST(PathTest, CleanBothRules) {
  struct Case {
    Rules rules;
    const char* in;
    const char* want;
  } cases[] = {
      {Rules::kPosix, "", "."},
      {Rules::kPosix, "a//b/./c/..", "a/b"},
      {Rules::kPosix, "/../x", "/x"},
      {Rules::kPosix, "../../x", "../../x"},
      {Rules::kPosix, "/", "/"},
      {Rules::kWindows, "C:/Users//王小明/./x/..", "C:\\Users\\王小明"},
      {Rules::kWindows, "C:\\bin\\..\\Resources\\ffmpeg.exe", "C:\\Resources\\ffmpeg.exe"},
      {Rules::kWindows, "C:\\..", "C:\\"},
      {Rules::kWindows, "C:", "C:."},
      {Rules::kWindows, "\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {Rules::kWindows, "a/b\\c", "a\\b\\c"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in, c.rules), c.want) << c.in;
}

TEST(PathTest, JoinDirBaseIsAbs) {
  EXPECT_EQ(Join({"C:\\ProgramData", "Lumenvale", "node.json"}, Rules::kWindows),
            "C:\\ProgramData\\Lumenvale\\node.json");
  EXPECT_EQ(Join({"", "a", "", "b"}, Rules::kPosix), "a/b");
  // Join cleans its result: "/x/" and "../y" meet as "/x/../y", which becomes "/y".
  EXPECT_EQ(Join({"/x/", "../y"}, Rules::kPosix), "/y");
  EXPECT_EQ(Join({}, Rules::kPosix), "");

  EXPECT_EQ(Dir("C:\\Program Files\\Lumenvale\\lumenvale-node.exe", Rules::kWindows), "C:\\Program Files\\Lumenvale");
  EXPECT_EQ(Dir("C:\\x.exe", Rules::kWindows), "C:\\");
  EXPECT_EQ(Dir("x.exe", Rules::kPosix), ".");
  EXPECT_EQ(Dir("/usr/bin/ffmpeg", Rules::kPosix), "/usr/bin");

  EXPECT_EQ(Base("C:\\a\\ffmpeg.exe", Rules::kWindows), "ffmpeg.exe");
  EXPECT_EQ(Base("/a/b/", Rules::kPosix), "b");
  EXPECT_EQ(Base("/", Rules::kPosix), "/");
  EXPECT_EQ(Base("", Rules::kPosix), ".");

  EXPECT_TRUE(IsAbs("C:\\x", Rules::kWindows));
  EXPECT_TRUE(IsAbs("\\\\server\\share\\x", Rules::kWindows));
  // Relative to the current folder of drive C, so it has a drive but no fixed place.
  EXPECT_FALSE(IsAbs("C:x", Rules::kWindows));
  EXPECT_FALSE(IsAbs("\\x", Rules::kWindows));  // rooted, but on which drive?
  EXPECT_TRUE(IsAbs("/x", Rules::kPosix));
  EXPECT_FALSE(IsAbs("x", Rules::kPosix));
}

}  // namespace
}  // namespace lv::path
