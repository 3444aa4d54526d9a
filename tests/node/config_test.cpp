#include "node/config.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/fs.h"
#include "platform/path.h"

namespace lv::node {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = fs::MakeTempDir("lv-config-");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    file_ = path::Join({root_, "王小明", "Lumenvale", "node.json"});
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }
  std::string root_, file_;
};

TEST_F(ConfigTest, FirstStartCreatesFolderAndCompleteFile) {
  Result<Config> config = LoadConfig(file_);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->Hub, "127.0.0.1:39100");
  EXPECT_EQ(config->Kind, "both");
  EXPECT_EQ(config->Token, "");
  EXPECT_TRUE(std::regex_match(config->ID, std::regex("[A-Za-z0-9-]+-[0-9a-f]{8}"))) << config->ID;
  Result<std::string> text = fs::ReadFile(file_);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, EncodeConfig(*config));
#ifndef _WIN32  // Windows access lists are checked by the file tests (Wine keeps none)
  EXPECT_TRUE(*fs::OwnerOnly(file_));
#endif
  // The same identity on the next start.
  EXPECT_EQ(LoadConfig(file_)->ID, config->ID);
}

TEST_F(ConfigTest, FileForm) {
  Config c{"10.0.0.5:39100", "s\"ecret", "lab-1-00ff00ff", "教室 1", "both"};
  EXPECT_EQ(EncodeConfig(c),
            "{\n  \"hub\": \"10.0.0.5:39100\",\n  \"token\": \"s\\\"ecret\",\n  \"id\": \"lab-1-00ff00ff\",\n"
            "  \"name\": \"教室 1\",\n  \"kind\": \"both\"\n}");
}

TEST_F(ConfigTest, CompleteFileIsNotRewrittenAndEmptyHubIsRefilled) {
  ASSERT_TRUE(fs::MkdirAll(path::Dir(file_), 0755).ok());
  const std::string complete = R"({"hub":"h:1","id":"x-1","name":"n","kind":"k","extra":1})";
  ASSERT_TRUE(fs::WriteFile(file_, complete).ok());
  Result<Config> config = LoadConfig(file_);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Hub, "h:1");
  EXPECT_EQ(*fs::ReadFile(file_), complete);

  ASSERT_TRUE(fs::WriteFile(file_, R"({"hub":"","id":"x-1","name":"n","kind":"k"})").ok());
  EXPECT_EQ(LoadConfig(file_)->Hub, "127.0.0.1:39100");
  EXPECT_NE(fs::ReadFile(file_)->find("127.0.0.1:39100"), std::string::npos);
}

TEST_F(ConfigTest, MalformedFileIsReportedAndKept) {
  ASSERT_TRUE(fs::MkdirAll(path::Dir(file_), 0755).ok());
  for (const char* bad : {"{not json", R"({"hub": 5})", "[]"}) {
    ASSERT_TRUE(fs::WriteFile(file_, bad).ok());
    Result<Config> config = LoadConfig(file_);
    ASSERT_FALSE(config.ok()) << bad;
    EXPECT_TRUE(config.error().message().starts_with("設定檔壞了（" + file_ + "）：")) << config.error().message();
    EXPECT_EQ(*fs::ReadFile(file_), bad);
  }
}

TEST(IdentityTest, NodeIdFromHostName) {
  auto fixed = [](std::span<uint8_t> out) {
    const uint8_t bytes[] = {0x3f, 0xa2, 0xb9, 0x1c};
    std::copy(bytes, bytes + 4, out.begin());
    return Error();
  };
  auto failing = [](std::span<uint8_t>) { return NewError("no entropy"); };
  struct Case {
    Result<std::string> host;
    bool random_ok;
    const char* want;
  } cases[] = {
      {std::string("lab-pc-07"), true, "lab-pc-07-3fa2b91c"},
      {std::string("Lab PC.local"), true, "Lab-PC-3fa2b91c"},
      {std::string("王小明"), true, "----3fa2b91c"},
      {std::string(""), true, "windows-3fa2b91c"},
      {NewError("no host"), true, "windows-3fa2b91c"},
      {std::string(".local"), true, "windows-3fa2b91c"},
      {std::string("pc.LOCAL"), true, "pc-LOCAL-3fa2b91c"},
      {std::string("pc"), false, "pc-23456"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newNodeIDFrom(c.host, c.random_ok ? std::function<Error(std::span<uint8_t>)>(fixed) : failing,
                            1'000'000'123'456),
              c.want);
  }
}

TEST(IdentityTest, HostPortAndLocalSuffix) {
  EXPECT_EQ(hostPort("fe80::1", 9000), "[fe80::1]:9000");
  EXPECT_EQ(hostPort("10.0.0.5", 9000), "10.0.0.5:9000");
  EXPECT_EQ(TrimLocalSuffix("mac.local"), "mac");
  EXPECT_EQ(TrimLocalSuffix(".local"), "");
  EXPECT_EQ(TrimLocalSuffix("local"), "local");
}

TEST(IdentityTest, LocalMacPrefersTheInterfaceThatReachesTheHub) {
  auto itf = [](std::vector<uint8_t> mac, bool up, bool loopback, std::vector<net::IpAddress> ips) {
    net::Interface i;
    i.hardware_address = std::move(mac);
    i.up = up;
    i.loopback = loopback;
    for (const auto& ip : ips) i.addresses.push_back({ip, 24});
    return i;
  };
  const auto lan = net::IpAddress::V4(192, 168, 1, 20);
  const auto wifi = net::IpAddress::V4(10, 0, 0, 7);
  std::vector<net::Interface> interfaces{
      itf({0, 0, 0, 0, 0, 0}, true, true, {net::IpAddress::V4(127, 0, 0, 1)}),  // loopback
      itf({1, 2, 3, 4, 5, 6, 7, 8}, true, false, {lan}),                         // not 6 bytes
      itf({0xaa, 0, 0, 0, 0, 1}, false, false, {lan}),                           // down
      itf({0xaa, 0, 0, 0, 0, 2}, true, false, {}),                               // no address
      itf({0x3c, 0x52, 0x82, 0x0a, 0x1b, 0xff}, true, false, {wifi}),
      itf({0xaa, 0, 0, 0, 0, 4}, true, false, {lan}),
  };
  EXPECT_EQ(localMACFrom(lan, interfaces), "aa:00:00:00:00:04");
  EXPECT_EQ(localMACFrom(std::nullopt, interfaces), "3c:52:82:0a:1b:ff");
  EXPECT_EQ(localMACFrom(net::IpAddress::V4(127, 0, 0, 1), interfaces), "3c:52:82:0a:1b:ff");
  EXPECT_EQ(localMACFrom(lan, {}), "");
}

}  // namespace
}  // namespace lv::node
