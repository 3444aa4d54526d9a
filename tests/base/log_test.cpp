/*
 * Checks the line layout of both log styles, delivery to a custom sink, and RFC 3339 times.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace lv {
namespace {

TEST(LogTest, LineForms) {
  LocalTime t{2026, 11, 11, 11, 19, 20, 42};
  EXPECT_EQ(log::FormatLine(log::NodeStyle(), t, "已停止"), "2026/11/11 11:19:20 [node] 已停止\n");
  EXPECT_EQ(log::FormatLine(log::DesktopStyle(), t, "x\n"), "2026/11/11 11:19:20.000042 x\n");
}

TEST(LogTest, SinkReceivesWholeLines) {
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so the later call that configures the style without a
  // sink must come before lines goes away.
  log::Configure(log::NodeStyle(), [&](std::string_view line) { lines.emplace_back(line); });
  log::Printf("識別 %s", "lab-1");
  log::Configure(log::NodeStyle());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" [node] 識別 lab-1\n"));
}

TEST(LogTest, Rfc3339) {
  EXPECT_EQ(FormatRfc3339({2026, 1, 2, 3, 4, 5, 0, 8 * 3600}), "2026-01-02T03:04:05+08:00");
  EXPECT_EQ(FormatRfc3339({2026, 1, 2, 3, 4, 5, 0, 0}), "2026-01-02T03:04:05Z");
  // The offset is in seconds: -(18000 + 1800) is -19800, printed as -05:30.
  EXPECT_EQ(FormatRfc3339({2026, 1, 2, 3, 4, 5, 0, -(5 * 3600 + 1800)}), "2026-01-02T03:04:05-05:30");
}

}  // namespace
}  // namespace lv
