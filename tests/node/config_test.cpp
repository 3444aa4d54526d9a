/*
 * Tests the node's settings file and the identity values that go with it. The file tests work on a
 * path in a fresh temporary folder, save or write a file there, load it and compare both the
 * result and the bytes left on disk. The identity tests touch no files: they pass host names,
 * random sources and interface lists in directly, so every expected value is fixed.
 */
#include "node/config.h"

#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "platform/fs.h"
#include "platform/path.h"
#include "support/support.h"
#include "trust/keys.h"

namespace lv::node {
namespace {

// The members initialise in the order written, so dir_ must stay first: root_ is read from it and
// file_ is built from root_. The folders below root_ are not created here, which is why tests that
// write the file directly call MkdirAll first. The non-ASCII folder name puts every load and save
// through a Unicode path.
class ConfigTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string root_ = dir_.path();
  std::string file_ = path::Join({root_, "王小明", "Lumenvale", "node.json"});
};

TEST_F(ConfigTest, FirstStartCreatesFolderAndCompleteFile) {
  ASSIGN_OR_FAIL(Config config, LoadConfig(file_));
  EXPECT_EQ(config.hub, "127.0.0.1:39100");
  EXPECT_EQ(config.kind, "both");
  EXPECT_EQ(config.token, "");
  // The host part varies by machine, so only the form is checked: letters, digits and hyphens,
  // then a hyphen and eight lower-case hex digits.
  EXPECT_TRUE(std::regex_match(config.id, std::regex("[A-Za-z0-9-]+-[0-9a-f]{8}"))) << config.id;
  ASSIGN_OR_FAIL(std::string text, fs::ReadFile(file_));
  EXPECT_EQ(text, EncodeConfig(config));
#ifndef _WIN32  // Windows access lists are checked by the file tests (Wine keeps none)
  EXPECT_TRUE(*fs::OwnerOnly(file_));
#endif
  // The same identity on the next start.
  EXPECT_EQ(LoadConfig(file_)->id, config.id);
}

TEST_F(ConfigTest, FileForm) {
  Config c{"10.0.0.5:39100", "s\"ecret", "lab-1-00ff00ff", "教室 1", "both"};
  EXPECT_EQ(EncodeConfig(c),
            "{\n  \"hub\": \"10.0.0.5:39100\",\n  \"token\": \"s\\\"ecret\",\n  \"id\": \"lab-1-00ff00ff\",\n"
            "  \"name\": \"教室 1\",\n  \"kind\": \"both\"\n}");
}

// The trusted hub key is written only when set, so that files of nodes
// without one keep their form, and comes back as it was.
TEST_F(ConfigTest, TheTrustedHubKeyIsKeptWhenSet) {
  // A generated key is needed because loading checks the key text: the malformed-file test shows
  // that "lvk1:AAAA" is refused.
  ASSIGN_OR_FAIL(signing::PrivateKey classroom, signing::PrivateKey::Generate());
  const std::string key = trust::EncodePublicKey(classroom.public_key());
  Config c{"10.0.0.5:39100", "", "lab-1-00ff00ff", "教室 1", "both", key};
  EXPECT_EQ(EncodeConfig(c),
            "{\n  \"hub\": \"10.0.0.5:39100\",\n  \"token\": \"\",\n  \"id\": \"lab-1-00ff00ff\",\n"
            "  \"name\": \"教室 1\",\n  \"kind\": \"both\",\n  \"hubKey\": \"" +
                key + "\"\n}");
  ASSERT_OK(SaveConfig(file_, c));
  ASSIGN_OR_FAIL(Config back, LoadConfig(file_));
  EXPECT_EQ(back, c);
  EXPECT_EQ(NodeKeyPath(file_), path::Join({path::Dir(file_), "node.key"}));
}

TEST_F(ConfigTest, CompleteFileIsNotRewrittenAndEmptyHubIsRefilled) {
  ASSERT_OK(fs::MkdirAll(path::Dir(file_), 0755));
  // There is no token here and one unknown key. Neither counts as incomplete, so the load must
  // leave the bytes alone; a rewrite through EncodeConfig would change the layout and drop
  // "extra".
  const std::string complete = R"({"hub":"h:1","id":"x-1","name":"n","kind":"k","extra":1})";
  ASSERT_OK(fs::WriteFile(file_, complete));
  ASSIGN_OR_FAIL(Config config, LoadConfig(file_));
  EXPECT_EQ(config.hub, "h:1");
  EXPECT_EQ(*fs::ReadFile(file_), complete);

  // An empty hub is treated like a missing one: the default is returned and also written back to
  // the file.
  ASSERT_OK(fs::WriteFile(file_, R"({"hub":"","id":"x-1","name":"n","kind":"k"})"));
  EXPECT_EQ(LoadConfig(file_)->hub, "127.0.0.1:39100");
  EXPECT_NE(fs::ReadFile(file_)->find("127.0.0.1:39100"), std::string::npos);
}

// Whatever the file holds, the outcome is the broken-file error, never an
// exception, and the file stays as it was.
TEST_F(ConfigTest, MalformedFileIsReportedAndKept) {
  ASSERT_OK(fs::MkdirAll(path::Dir(file_), 0755));
  // 20000 nested arrays would exhaust the stack of a parser that recurses without a depth limit.
  // The 100 KiB of spaces puts a valid "{}" behind too much input, so size alone must be enough to
  // refuse a file.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string huge(100 * 1024, ' ');
  // The cases cover broken syntax, a wrong top-level type, wrong field types, numbers beyond the
  // range of a double (even in an unknown key), bad hub keys, and a control character with a line
  // break inside a string. That last one could carry a line break into the message, which must
  // stay on one line.
  for (const std::string& bad :
       {std::string("{not json"), std::string(R"({"hub": 5})"), std::string("[]"),
        std::string(R"({"hub": "h:1", "id": 1e400})"), std::string(R"({"extra": -1e400})"),
        std::string(R"({"name": ["a"], "kind": "both"})"), std::string(R"({"token": {}})"),
        std::string(R"({"hubKey": 7})"), std::string(R"({"hubKey": "lvk1:AAAA"})"),
        std::string(R"({"hubKey": " lvk1:"})"), "{\"name\": \"\x01\n" + std::string(100, 'x'), deep, huge + "{}"}) {
    ASSERT_OK(fs::WriteFile(file_, bad));
    Result<Config> config = LoadConfig(file_);
    ASSERT_FALSE(config.ok()) << bad.substr(0, 40);
    const std::string& message = config.error().message();
    EXPECT_TRUE(message.starts_with("設定檔壞了（" + file_ + "）：")) << message;
    EXPECT_LT(message.size(), 1024u) << "the parser's quote of the file is cut";
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(*fs::ReadFile(file_), bad);
  }
}

#ifndef _WIN32
TEST_F(ConfigTest, APipeIsNotReadForEver) {
  ASSERT_OK(fs::MkdirAll(path::Dir(file_), 0755));
  // Opening a pipe for reading normally blocks until a writer appears, and there is none here. A
  // load that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  Result<Config> config = LoadConfig(file_);
  ASSERT_FALSE(config.ok());
  EXPECT_TRUE(config.error().message().starts_with("設定檔壞了（" + file_ + "）：")) << config.error().message();
}

// A write that fails part way (here at the file size limit; on a machine,
// a full disk or a crash) leaves the old file, and with it the identity.
TEST_F(ConfigTest, FailedWriteKeepsTheOldFile) {
  const Config old{"10.0.0.5:39100", "", "lab-1-00ff00ff", "教室 1", "both"};
  ASSERT_OK(SaveConfig(file_, old));
  // Loosens the mode on purpose, so that the owner-only check at the end proves that saving sets
  // the permissions itself and does not carry over those of the old file.
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);

  Config changed = old;
  // With a 200-byte name the encoded file cannot fit in the 32 bytes allowed below, so the write
  // has to stop part way.
  changed.name = std::string(200, 'n');
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again afterwards.
  small.rlim_cur = 32;
  // Passing the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
  // write returns an error that SaveConfig can report.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error err = SaveConfig(file_, changed);
  // The limit and the signal setting apply to the whole process, so both are restored before any
  // check can write output or leave the test.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(err) << "the write should have failed";
  EXPECT_EQ(*fs::ReadFile(file_), EncodeConfig(old));
  EXPECT_EQ(*fs::ReadDir(path::Dir(file_)), std::vector<std::string>{"node.json"}) << "a temporary file was left";

  // A write that works replaces the file and leaves it the owner's alone.
  ASSERT_OK(SaveConfig(file_, changed));
  EXPECT_EQ(*fs::ReadFile(file_), EncodeConfig(changed));
  EXPECT_TRUE(*fs::OwnerOnly(file_));
}
#endif

TEST(IdentityTest, NodeIdFromHostName) {
  // Stands in for the random source with four known bytes, which become the suffix 3fa2b91c. The
  // output span must hold at least four bytes.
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
      {std::string("lab-pc-07"), true, "lab-pc-07-3fa2b91c"}, {std::string("Lab PC.local"), true, "Lab-PC-3fa2b91c"},
      {std::string("王小明"), true, "----3fa2b91c"},          {std::string(""), true, "windows-3fa2b91c"},
      {NewError("no host"), true, "windows-3fa2b91c"},        {std::string(".local"), true, "windows-3fa2b91c"},
      {std::string("pc.LOCAL"), true, "pc-LOCAL-3fa2b91c"},   {std::string("pc"), false, "pc-23456"},
  };
  for (const Case& c : cases) {
    // The two lambdas have different types, so one is wrapped in std::function to give the
    // conditional a common type.
    EXPECT_EQ(NewNodeIDFrom(c.host, c.random_ok ? std::function<Error(std::span<uint8_t>)>(fixed) : failing,
                            1'000'000'123'456),
              c.want);
  }
}

TEST(IdentityTest, HostPortAndLocalSuffix) {
  EXPECT_EQ(HostPort("fe80::1", 9000), "[fe80::1]:9000");
  EXPECT_EQ(HostPort("10.0.0.5", 9000), "10.0.0.5:9000");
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
  // Order matters, because without a match the first usable entry wins. The first four each fail
  // one requirement, and the second and third also hold the lan address, so matching by address
  // alone would pick the wrong one.
  std::vector<net::Interface> interfaces{
      itf({0, 0, 0, 0, 0, 0}, true, true, {net::IpAddress::V4(127, 0, 0, 1)}),  // loopback
      itf({1, 2, 3, 4, 5, 6, 7, 8}, true, false, {lan}),                        // not 6 bytes
      itf({0xaa, 0, 0, 0, 0, 1}, false, false, {lan}),                          // down
      itf({0xaa, 0, 0, 0, 0, 2}, true, false, {}),                              // no address
      itf({0x3c, 0x52, 0x82, 0x0a, 0x1b, 0xff}, true, false, {wifi}),
      itf({0xaa, 0, 0, 0, 0, 4}, true, false, {lan}),
  };
  // Three entries hold the lan address, but only the last is up with a 6-byte hardware address. It
  // wins although the wifi entry comes earlier.
  EXPECT_EQ(LocalMACFrom(lan, interfaces), "aa:00:00:00:00:04");
  EXPECT_EQ(LocalMACFrom(std::nullopt, interfaces), "3c:52:82:0a:1b:ff");
  // The loopback address belongs only to the loopback entry, which is never a candidate, so the
  // choice falls back to the first usable interface as if no address were known.
  EXPECT_EQ(LocalMACFrom(net::IpAddress::V4(127, 0, 0, 1), interfaces), "3c:52:82:0a:1b:ff");
  EXPECT_EQ(LocalMACFrom(lan, {}), "");
}

}  // namespace
}  // namespace lv::node
