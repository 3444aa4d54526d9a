#include "platform/sys.h"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/signals.h"

namespace lv::sys {
namespace {

TEST(SysTest, HostAndProgramFacts) {
  Result<std::string> host = HostName();
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_FALSE(host->empty());
  Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(path::IsAbs(*exe)) << *exe;
  EXPECT_TRUE(fs::Stat(*exe)->is_regular);
  // The running test program carries the suffix that names executables.
  EXPECT_EQ(std::string_view(*exe).substr(exe->size() - kExeSuffix.size()), kExeSuffix) << *exe;
  EXPECT_EQ(kExeSuffix, OsName() == "windows" ? ".exe" : "");
  EXPECT_EQ(ArchName(), "amd64");
}

TEST(SysTest, EnvironmentRoundTripsUnicode) {
  ASSERT_TRUE(SetEnv("LV_TEST_VAR", "王小明=1").ok());
  EXPECT_EQ(GetEnv("LV_TEST_VAR"), "王小明=1");
  bool listed = false;
  for (const std::string& entry : Environment()) listed = listed || entry == "LV_TEST_VAR=王小明=1";
  EXPECT_TRUE(listed);
  ASSERT_TRUE(UnsetEnv("LV_TEST_VAR").ok());
  EXPECT_EQ(GetEnv("LV_TEST_VAR"), std::nullopt);
}

TEST(SysTest, LookPathSearchesPathOnly) {
  Result<std::string> dir = fs::MakeTempDir("lv-path-");
  ASSERT_TRUE(dir.ok());
  const std::string tool_dir = path::Join({*dir, "工具"});
  ASSERT_TRUE(fs::MkdirAll(tool_dir, 0755).ok());
#ifdef _WIN32
  // Found as the search path's extension spells it.
  ASSERT_TRUE(fs::WriteFile(path::Join({tool_dir, "lvtool.EXE"}), "").ok());
  const std::string tool = path::Join({tool_dir, "lvtool.exe"});
  ASSERT_TRUE(SetEnv("PATHEXT", ".COM;.EXE").ok());
  const std::string separator = ";";
#else
  const std::string tool = path::Join({tool_dir, "lvtool"});
  ASSERT_TRUE(fs::WriteFile(tool, "#!/bin/sh\n").ok());
  ASSERT_EQ(std::system(("chmod 755 '" + tool + "'").c_str()), 0);
  // Not executable: skipped even though it comes first.
  const std::string decoy_dir = path::Join({*dir, "decoy"});
  ASSERT_TRUE(fs::MkdirAll(decoy_dir, 0755).ok());
  ASSERT_TRUE(fs::WriteFile(path::Join({decoy_dir, "lvtool"}), "").ok());
  const std::string separator = ":";
#endif
  const std::string old_path = GetEnv("PATH").value_or("");
#ifdef _WIN32
  ASSERT_TRUE(SetEnv("PATH", tool_dir + separator + old_path).ok());
#else
  ASSERT_TRUE(SetEnv("PATH", decoy_dir + separator + tool_dir + separator + old_path).ok());
#endif
  Result<std::string> found = LookPath("lvtool");
  EXPECT_TRUE(found.ok()) << found.error().message();
  if (found) {
    EXPECT_EQ(*found, tool);
  }
  Result<std::string> missing = LookPath("lv-no-such-tool");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("\"lv-no-such-tool\""), std::string::npos);
  ASSERT_TRUE(SetEnv("PATH", old_path).ok());
  EXPECT_TRUE(fs::RemoveAll(*dir).ok());
}

TEST(SysTest, RandomBytesDiffer) {
  uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(RandomBytes(a).ok());
  ASSERT_TRUE(RandomBytes(b).ok());
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

TEST(SignalWatchTest, FirstRequestCancelsAndOnlyOneWatchAtATime) {
  Result<std::unique_ptr<SignalWatch>> watch = SignalWatch::Create();
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  EXPECT_FALSE(SignalWatch::Create().ok());
  EXPECT_FALSE((*watch)->context().Done());
#ifdef _WIN32
  (*watch)->Trigger();
#else
  std::raise(SIGINT);
#endif
  EXPECT_TRUE((*watch)->context().WaitFor(std::chrono::seconds(5)));
  watch->reset();
  EXPECT_TRUE(SignalWatch::Create().ok());
}

}  // namespace
}  // namespace lv::sys
