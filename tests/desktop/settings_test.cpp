/*
 * Checks how the launcher's hub and advertise addresses are stored in desktop.json and how a start
 * settles on them. The first group drives the encoder, decoder, reader and writer directly,
 * including malformed and oversized files. The second runs ResolveHubSettings on a temporary
 * folder, where an option beats the environment, the environment beats the saved file, and the
 * outcome is written back for the next start. Its fixture clears the two environment variables and
 * captures the log, then puts both back, because they are shared by the whole process.
 */
#include "desktop/settings.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

TEST(DesktopConfigTest, FileForm) {
  // Empty members are left out, and the text has no final newline.
  EXPECT_EQ(EncodeDesktopConfig({}), "{}");
  EXPECT_EQ(EncodeDesktopConfig({"10.0.0.5:39100", ""}), "{\n  \"hub\": \"10.0.0.5:39100\"\n}");
  EXPECT_EQ(EncodeDesktopConfig({"", "192.168.48.10"}), "{\n  \"advertise\": \"192.168.48.10\"\n}");
  EXPECT_EQ(EncodeDesktopConfig({"h:1", "a"}), "{\n  \"hub\": \"h:1\",\n  \"advertise\": \"a\"\n}");
}

// `depth` arrays, one inside the other.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DesktopConfigTest, DecodeKeepsMembersOfTheRightType) {
  struct Case {
    std::string text;
    std::string hub;
    std::string advertise;
  };
  // A member of the wrong type becomes empty and the other one survives. Text that is broken as a
  // whole empties both: bad syntax, a top level that is no object, invalid UTF-8, trailing text,
  // or a number beyond the range of a double such as 1e400. 18446744073709551616 is 2^64, too big
  // for a 64-bit integer but fine as a double, so that file is accepted. Nested(32) inside the
  // object makes 33 levels, one too many.
  const Case cases[] = {
      {"{\"hub\":\"h\",\"advertise\":\"a\"}", "h", "a"},
      {"{\"hub\":5,\"advertise\":\"a\"}", "", "a"},
      {"{\"hub\":\"h\",\"advertise\":[1]}", "h", ""},
      {"{\"hub\":null,\"other\":1}", "", ""},
      {"not json", "", ""},
      {"[\"h\"]", "", ""},
      {"{\"hub\":\"h\"", "", ""},
      {"", "", ""},
      // Hostile text: refused whole, never an exception.
      {"{\"hub\":1e400,\"advertise\":\"a\"}", "", ""},
      {"{\"hub\":\"h\",\"n\":-1e400}", "", ""},
      {"{\"hub\":\"h\",\"n\":[1,2,1E+999]}", "", ""},
      {"{\"hub\":\"h\",\"n\":18446744073709551616,\"m\":-9223372036854775809,\"f\":1.7976931348623157e308}", "h", ""},
      {"{\"hub\":\"h\",\"x\":" + Nested(31) + "}", "h", ""},  // 32 levels with the object
      {"{\"hub\":\"h\",\"x\":" + Nested(32) + "}", "", ""},
      {std::string(100000, '['), "", ""},
      {"{\"hub\":[\"h\"],\"advertise\":{\"a\":1}}", "", ""},
      {"{\"hub\":true,\"advertise\":1.5}", "", ""},
      {"{\"hub\":\"\xff\"}", "", ""},
      {"{\"hub\":\"h\"} trailing", "", ""},
  };
  for (const Case& c : cases) {
    DesktopConfig got = DecodeDesktopConfig(c.text);
    // Cut to 200 characters, as one case is 100000 brackets long.
    EXPECT_EQ(got.hub, c.hub) << c.text.substr(0, 200);
    EXPECT_EQ(got.advertise, c.advertise) << c.text.substr(0, 200);
  }
}

TEST(DesktopConfigTest, ReadNormalisesAndTrims) {
  testing::TempDir dir;
  EXPECT_EQ(ReadDesktopConfig(dir.path()).hub, "");  // missing file
  dir.File("desktop.json", "{\"hub\":\" http://10.0.0.5/ \",\"advertise\":\"  192.168.48.10 \"}");
  DesktopConfig got = ReadDesktopConfig(dir.path());
  // The hub loses its spaces, scheme and slash and gains the default port 39100; the advertised
  // address is just trimmed and gets no port.
  EXPECT_EQ(got.hub, "10.0.0.5:39100");
  EXPECT_EQ(got.advertise, "192.168.48.10");
}

// Whoever can write the data folder can make the file any size; a file
// far longer than two addresses is not read at all.
TEST(DesktopConfigTest, OversizedFileIsNotRead) {
  testing::TempDir dir;
  const std::string head = "{\"hub\":\"10.0.0.5\",\"pad\":\"";
  // The 2 stands for the closing quote and brace, so the file is exactly kDesktopConfigLimit bytes
  // long.
  dir.File("desktop.json", head + std::string(kDesktopConfigLimit - head.size() - 2, 'x') + "\"}");
  EXPECT_EQ(ReadDesktopConfig(dir.path()).hub, "10.0.0.5:39100");  // at the limit
  // Here the padding alone fills the limit; the 25 bytes of head and the 2 closing ones put the
  // file 27 over. It is still valid JSON, so its size is the reason for refusal.
  dir.File("desktop.json", head + std::string(kDesktopConfigLimit, 'x') + "\"}");
  EXPECT_EQ(ReadDesktopConfig(dir.path()).hub, "");
}

TEST(DesktopConfigTest, WriteIsOwnerOnlyAndWhole) {
  testing::TempDir dir;
  // Longer than the new text, so a write that left the old tail behind would show.
  dir.File("desktop.json", std::string(500, 'x'));
  // An Error converts to true when it holds an error, so false means the write succeeded.
  ASSERT_FALSE(WriteDesktopConfig(dir.path(), "10.0.0.5:39100", ""));
  ASSIGN_OR_FAIL(std::string text, fs::ReadFile(dir.Join("desktop.json")));
  EXPECT_EQ(text, "{\n  \"hub\": \"10.0.0.5:39100\"\n}");
  EXPECT_TRUE(testing::IsOwnerOnly(dir.Join("desktop.json")));
}

TEST(DesktopConfigTest, WriteIntoAMissingFolderFails) {
  testing::TempDir dir;
  EXPECT_TRUE(WriteDesktopConfig(dir.Join("missing"), "h:1", ""));
}

// ResolveHubSettings reads the environment and logs; each case runs with
// the variables it names and the log captured.
class ResolveHubSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the variables are cleared, so that values set on the developer's computer
    // neither steer the tests nor get lost.
    saved_hub_ = sys::GetEnv("LUMENVALE_HUB");
    saved_advertise_ = sys::GetEnv("LUMENVALE_ADVERTISE");
    (void)sys::UnsetEnv("LUMENVALE_HUB");
    (void)sys::UnsetEnv("LUMENVALE_ADVERTISE");
    log::Configure(log::DesktopStyle(), [this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::Configure(log::DesktopStyle());
    Restore("LUMENVALE_HUB", saved_hub_);
    Restore("LUMENVALE_ADVERTISE", saved_advertise_);
  }
  // No value means the variable was unset before, which is not the same as set to empty, so it is
  // removed again.
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      (void)sys::SetEnv(name, *value);
    } else {
      (void)sys::UnsetEnv(name);
    }
  }
  // One start of the launcher: ResolveHubSettings changes the options in place. Its result is
  // dropped here; the test of the unwritable folder calls it directly to see the failure.
  Options Resolve(std::string hub = "", std::string advertise = "") {
    Options o;
    o.data_dir = dir_.path();
    o.hub = std::move(hub);
    o.advertise = std::move(advertise);
    (void)ResolveHubSettings(o);
    return o;
  }
  std::string Saved() { return fs::ReadFile(dir_.Join("desktop.json")).value_or("<missing>"); }
  bool Logged(std::string_view text) {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  std::vector<std::string> lines_;
  std::optional<std::string> saved_hub_, saved_advertise_;
};

TEST_F(ResolveHubSettingsTest, OptionIsRememberedForTheNextStart) {
  Options first = Resolve("10.0.0.5");
  EXPECT_EQ(first.hub, "10.0.0.5:39100");
  EXPECT_EQ(Saved(), "{\n  \"hub\": \"10.0.0.5:39100\"\n}");
  // Otherwise a line logged by the first start could satisfy the check on the second.
  lines_.clear();
  Options second = Resolve();
  EXPECT_EQ(second.hub, "10.0.0.5:39100");
  EXPECT_TRUE(Logged("使用指定的 Hub：10.0.0.5:39100"));
}

TEST_F(ResolveHubSettingsTest, EnvironmentWinsOverTheSavedHubAndIsSaved) {
  ASSERT_FALSE(WriteDesktopConfig(dir_.path(), "10.0.0.5:39100", "192.168.48.10"));
  ASSERT_FALSE(sys::SetEnv("LUMENVALE_HUB", " 10.0.0.9 "));
  Options o = Resolve();
  EXPECT_EQ(o.hub, "10.0.0.9:39100");
  // The two values are settled separately: the hub comes from the environment, while the
  // advertised address still comes from the file and survives the rewrite.
  EXPECT_EQ(o.advertise, "192.168.48.10");
  EXPECT_EQ(Saved(), "{\n  \"hub\": \"10.0.0.9:39100\",\n  \"advertise\": \"192.168.48.10\"\n}");
  EXPECT_TRUE(Logged("本機當 Hub 時將宣告位址：192.168.48.10"));
}

TEST_F(ResolveHubSettingsTest, OptionWinsOverEnvironment) {
  ASSERT_FALSE(sys::SetEnv("LUMENVALE_HUB", "10.0.0.9"));
  ASSERT_FALSE(sys::SetEnv("LUMENVALE_ADVERTISE", "10.0.0.1"));
  Options o = Resolve("  ", " 192.168.1.2 ");  // a blank option does not count
  EXPECT_EQ(o.hub, "10.0.0.9:39100");
  EXPECT_EQ(o.advertise, "192.168.1.2");
}

TEST_F(ResolveHubSettingsTest, BrokenFileIsReadAsEmptyAndKeptWhenNothingIsSet) {
  dir_.File("desktop.json", "not json");
  Options o = Resolve();
  EXPECT_EQ(o.hub, "");
  // With nothing to remember there is no write, so a file that cannot be parsed stays as it was.
  // The option below then replaces it whole.
  EXPECT_EQ(Saved(), "not json");
  EXPECT_TRUE(lines_.empty());
  Resolve("lab-pc");
  EXPECT_EQ(Saved(), "{\n  \"hub\": \"lab-pc:39100\"\n}");
}

TEST_F(ResolveHubSettingsTest, UnwritableFileIsRemindedAndReturned) {
  Options o;
  o.data_dir = dir_.Join("missing");
  o.hub = "10.0.0.5";
  EXPECT_FALSE(ResolveHubSettings(o).ok());
  // The option is normalised even though saving failed, so the caller gets both the error and a
  // usable address.
  EXPECT_EQ(o.hub, "10.0.0.5:39100");
  EXPECT_TRUE(Logged("提醒：無法寫入 desktop.json 記住 Hub 設定："));
}

}  // namespace
}  // namespace lv::desktop
