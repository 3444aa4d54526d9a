#include "node/displays.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "support/support.h"

namespace lv::node {
namespace {

using control::Display;

// A line needs exactly six fields, whole numbers and a positive width; one bad line is dropped
// without affecting the others. Negative positions are valid, since a display can lie left of or
// above the primary one.
TEST(DisplaysTest, ParseSkipsMalformedLines) {
  const std::string output =
      "\\\\.\\DISPLAY1|0|0|1920|1080|True\r\n"
      "\\\\.\\DISPLAY2|-1920|0|1920|1080|False\r\n"
      "\\\\.\\DISPLAY3|0|0|1280|720\r\n"        // five fields
      "\\\\.\\DISPLAY4|0|0|0|720|False\r\n"     // no width
      "\\\\.\\DISPLAY5|x|0|1280|720|False\r\n"  // not a number
      "\\\\.\\DISPLAY6|0|0|1280|720|False|x\r\n"
      "PROJECTOR|1920|-200|1280|800|true\r\n"  // no device prefix; lower-case true
      "|3200|0|800|600|yes\r\n"
      "\r\n";
  // The ids stay empty because only FinishDisplays assigns them. "true" matches in any case, while
  // another word such as "yes" means not primary and does not drop the line. An empty device name
  // is kept too.
  EXPECT_EQ(ParseWindowsDisplays(output), (std::vector<Display>{
                                              {"", "DISPLAY1", 0, 0, 1920, 1080, true},
                                              {"", "DISPLAY2", -1920, 0, 1920, 1080, false},
                                              {"", "PROJECTOR", 1920, -200, 1280, 800, true},
                                              {"", "", 3200, 0, 800, 600, false},
                                          }));
  EXPECT_TRUE(ParseWindowsDisplays("").empty());
  // Error text from PowerShell has no field separators, so it parses to no displays instead of a
  // false one.
  EXPECT_TRUE(ParseWindowsDisplays("Add-Type : Cannot add type.\n").empty());
}

TEST(DisplaysTest, FinishOrdersPrimaryFirstAndNames) {
  // The input is out of order on purpose. The primary display goes first, the rest follow by x and
  // then by y: -1920 comes before 1920, and at x 1920 the display at y -1024 comes before the one
  // at 0. Ids count from 0 and labels from 1, and a display without a device name just leaves that
  // part out.
  std::vector<Display> displays = ParseWindowsDisplays(
      "\\\\.\\DISPLAY2|-1920|0|1920|1080|False\n"
      "\\\\.\\DISPLAY3|1920|0|1280|1024|False\n"
      "|1920|-1024|1280|1024|False\n"
      "\\\\.\\DISPLAY1|0|0|1920|1080|True\n");
  FinishDisplays(displays);
  EXPECT_EQ(displays, (std::vector<Display>{
                          {"display:0", "螢幕 1（主螢幕） DISPLAY1 1920×1080", 0, 0, 1920, 1080, true},
                          {"display:1", "螢幕 2 DISPLAY2 1920×1080", -1920, 0, 1920, 1080, false},
                          {"display:2", "螢幕 3 1280×1024", 1920, -1024, 1280, 1024, false},
                          {"display:3", "螢幕 4 DISPLAY3 1280×1024", 1920, 0, 1280, 1024, false},
                      }));
}

TEST(DisplaysTest, QueryFailures) {
  Result<std::vector<Display>> missing = ListDisplaysWith(Context::Background(), "/nonexistent/powershell.exe");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("列舉螢幕：")) << missing.error().message();

  CancelSource canceled;
  // Cancelled before the call, so the result must be the cancellation and not the start failure
  // that the same missing path gives above.
  canceled.Cancel();
  Result<std::vector<Display>> late = ListDisplaysWith(canceled.context(), "/nonexistent/powershell.exe");
  EXPECT_TRUE(Is(late.error(), kErrCanceled));
}

// Without PowerShell on the search path (Wine has none that works, and
// Linux none at all) the query fails with its own prefix.
TEST(DisplaysTest, NoPowerShellOnThePath) {
  const std::optional<std::string> saved = sys::GetEnv("PATH");
  ASSERT_FALSE(sys::SetEnv("PATH", ""));
  Result<std::vector<Display>> displays = ListDisplays(Context::Background());
  // PATH is restored before the result is checked, because a failed ASSERT returns at once and
  // would leave later tests in this process without a search path. SetEnv returns an error value,
  // so false means success.
  ASSERT_FALSE(sys::SetEnv("PATH", saved.value_or("")));
  ASSERT_FALSE(displays.ok());
  EXPECT_TRUE(displays.error().message().starts_with("列舉螢幕：exec: \"powershell.exe\""))
      << displays.error().message();
}

#ifdef _WIN32
// Whatever this system's PowerShell does (Wine's does nothing), the query
// ends with displays or with its own error.
TEST(DisplaysTest, QueryOnThisSystem) {
  Result<std::vector<Display>> displays = ListDisplays(Context::Background());
  if (!displays.ok()) {
    EXPECT_TRUE(displays.error().message().starts_with("列舉螢幕：")) << displays.error().message();
    return;
  }
  for (size_t i = 0; i < displays->size(); ++i) {
    // The ids must match the positions in the returned list, which shows that the query finishes
    // its displays before returning them.
    EXPECT_EQ(displays->at(i).id, "display:" + std::to_string(i));
    EXPECT_GT(displays->at(i).width, 0);
  }
}
#else
TEST(DisplaysTest, ProgramOutputStatusAndTimeLimit) {
  // A stand-in that prints the script's output form, whatever it is given.
  Result<std::vector<Display>> shown =
      ListDisplaysWith(Context::Background(), LV_SOURCE_DIR "/tests/node/testdata/fake-powershell.sh");
  ASSERT_OK(shown);
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ(shown->at(0).name, "螢幕 1（主螢幕） DISPLAY1 1920×1080");

  // This program starts but exits with 1 and prints nothing. The status must be reported as an
  // error and not taken for an empty list of displays.
  Result<std::vector<Display>> failed = ListDisplaysWith(Context::Background(), "/bin/false");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "列舉螢幕：exit status 1");

  // The 200 ms limit ends a program that would not finish in time. The error must still be the
  // deadline and not merely the exit status of a stopped process, so that callers can tell the two
  // apart.
  CancelSource limited(Context::Background(), std::chrono::milliseconds(200));
  Result<std::vector<Display>> hung =
      ListDisplaysWith(limited.context(), LV_SOURCE_DIR "/tests/node/testdata/hung-powershell.sh");
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(Is(hung.error(), kErrDeadlineExceeded)) << hung.error().message();
}
#endif

}  // namespace
}  // namespace lv::node
