/*
 * Checks process-level services against the machine the tests run on: host and program facts,
 * environment variables, program lookup, console text, random bytes and the signal watch. Several
 * tests change real process state, such as PATH, LV_TEST_VAR or a raised SIGINT, so the order of
 * set, use and restore within a test matters. Platform branches choose the setup and the expected
 * values.
 */
#include "platform/sys.h"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "support/support.h"

namespace lv::sys {
namespace {

TEST(SysTest, HostAndProgramFacts) {
  ASSIGN_OR_FAIL(std::string host, HostName());
  EXPECT_FALSE(host.empty());
  ASSIGN_OR_FAIL(std::string exe, ExecutablePath());
  EXPECT_TRUE(path::IsAbs(exe)) << exe;
  EXPECT_TRUE(fs::Stat(exe)->is_regular);
  // The running test program carries the suffix that names executables.
  EXPECT_EQ(std::string_view(exe).substr(exe.size() - kExeSuffix.size()), kExeSuffix) << exe;
  // Where the suffix is empty, the substr above starts at the end of exe and compares two empty
  // strings, so that check carries weight only on Windows.
  EXPECT_EQ(kExeSuffix, OsName() == "windows" ? ".exe" : "");
  EXPECT_EQ(ArchName(), "amd64");
}

TEST(SysTest, EnvironmentRoundTripsUnicode) {
  // The value holds an = of its own, so the name must end at the first one.
  ASSERT_OK(SetEnv("LV_TEST_VAR", "王小明=1"));
  EXPECT_EQ(GetEnv("LV_TEST_VAR"), "王小明=1");
  bool listed = false;
  for (const std::string& entry : Environment()) listed = listed || entry == "LV_TEST_VAR=王小明=1";
  EXPECT_TRUE(listed);
  ASSERT_OK(UnsetEnv("LV_TEST_VAR"));
  EXPECT_EQ(GetEnv("LV_TEST_VAR"), std::nullopt);
}

TEST(SysTest, LookPathSearchesPathOnly) {
  testing::TempDir temp;
  const std::string& dir = temp.path();
  const std::string tool_dir = path::Join({dir, "工具"});
  ASSERT_OK(fs::MkdirAll(tool_dir, 0755));
#ifdef _WIN32
  // Found as the search path's extension spells it.
  ASSERT_OK(fs::WriteFile(path::Join({tool_dir, "lvtool.EXE"}), ""));
  const std::string tool = path::Join({tool_dir, "lvtool.exe"});
  ASSERT_OK(SetEnv("PATHEXT", ".COM;.EXE"));
  const std::string separator = ";";
#else
  const std::string tool = path::Join({tool_dir, "lvtool"});
  ASSERT_OK(fs::WriteFile(tool, "#!/bin/sh\n"));
  ASSERT_EQ(std::system(("chmod 755 '" + tool + "'").c_str()), 0);
  // Not executable: skipped even though it comes first.
  const std::string decoy_dir = path::Join({dir, "decoy"});
  ASSERT_OK(fs::MkdirAll(decoy_dir, 0755));
  ASSERT_OK(fs::WriteFile(path::Join({decoy_dir, "lvtool"}), ""));
  const std::string separator = ":";
#endif
  // An unset PATH is read as empty here, and is put back at the end as an empty string.
  const std::string old_path = GetEnv("PATH").value_or("");
#ifdef _WIN32
  ASSERT_OK(SetEnv("PATH", tool_dir + separator + old_path));
#else
  ASSERT_OK(SetEnv("PATH", decoy_dir + separator + tool_dir + separator + old_path));
#endif
  Result<std::string> found = LookPath("lvtool");
  EXPECT_OK(found);
  if (found) {
    EXPECT_EQ(*found, tool);
  }
  Result<std::string> missing = LookPath("lv-no-such-tool");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("\"lv-no-such-tool\""), std::string::npos);
  ASSERT_OK(SetEnv("PATH", old_path));
}

// Text of the system's console tools: UTF-8 stays, other text is decoded
// from the code page given on Windows and left as it is elsewhere.
TEST(SysTest, ConsoleOutputTextFromTheToolsCodePage) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned code_page;
    std::string on_windows;
  };
  const Case cases[] = {
      {"Big5 (Traditional Chinese Windows)", "\xa4\xa4\xa4\xe5\xa1\x47", 950, "中文："},
      {"GBK (Simplified Chinese Windows)", "\xd6\xd0\xce\xc4", 936, "中文"},
      {"UTF-8 already", "錯誤：找不到", 950, "錯誤：找不到"},
      {"ASCII", "ERROR: The system cannot find the file specified.\r\n", 950,
       "ERROR: The system cannot find the file specified.\r\n"},
      {"empty", "", 950, ""},
  };
  // The UTF-8 case also passes 950, so the code page must give way when the bytes are already
  // valid UTF-8.
  for (const Case& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(sys::ConsoleOutputText(c.bytes, c.code_page), c.on_windows) << c.name;
#else
    EXPECT_EQ(sys::ConsoleOutputText(c.bytes, c.code_page), c.bytes) << c.name;
#endif
  }
}

TEST(SysTest, RandomBytesDiffer) {
  uint8_t a[16] = {}, b[16] = {};
  // Both buffers start as zeros, so a call that reported success without filling them would leave
  // them equal. Two random 16-byte draws match with a chance of 1 in 2^128.
  ASSERT_OK(RandomBytes(a));
  ASSERT_OK(RandomBytes(b));
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

TEST(SignalWatchTest, FirstRequestCancelsAndOnlyOneWatchAtATime) {
  ASSIGN_OR_FAIL(std::unique_ptr<SignalWatch> watch, SignalWatch::Create());
  EXPECT_FALSE(SignalWatch::Create().ok());
  EXPECT_FALSE(watch->context().Done());
#ifdef _WIN32
  watch->Trigger();
#else
  // The default action of SIGINT ends the process, so the watch has to exist before this.
  std::raise(SIGINT);
#endif
  // The limit makes a lost request fail the test instead of hanging it, and leaves time for a
  // cancellation that arrives slightly late.
  EXPECT_TRUE(watch->context().WaitFor(std::chrono::seconds(5)));
  // Destroying the first watch is what lets the next Create succeed.
  watch.reset();
  EXPECT_OK(SignalWatch::Create());
}

}  // namespace
}  // namespace lv::sys
