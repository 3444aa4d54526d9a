/*
 * Checks the status file that the launcher leaves in its data folder. EncodeStatus turns a
 * snapshot and a time into JSON text, WriteStatus stores such text in desktop-status.json, and
 * StatusConsole reads the console address back. The encoder is tested on exact text, the reader on
 * files it must answer with an empty string.
 */
#include "desktop/status.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

// The offset of 8 * 3600 seconds is written as +08:00, and the 123456 does not show in the text.
const LocalTime kWhen{2026, 11, 11, 11, 19, 20, 123456, 8 * 3600};

TEST(StatusTest, SearchingForm) {
  StatusSnapshot snapshot;
  snapshot.choice.searching = true;
  snapshot.info.hub_name = std::string(kSearchingHubName);
  // Compares the whole text: keys in byte order (hence hubOS before hubOnlineAtLaunch), empty
  // values kept, no nodeError member while there is no error.
  EXPECT_EQ(EncodeStatus("", "lab-pc", false, false, snapshot, kWhen),
            "{\n"
            "  \"console\": \"\",\n"
            "  \"coordinator\": false,\n"
            "  \"ffmpeg\": \"\",\n"
            "  \"hub\": \"\",\n"
            "  \"hubAdvertisedAddr\": \"\",\n"
            "  \"hubArch\": \"\",\n"
            "  \"hubName\": \"尋找中控電腦中…\",\n"
            "  \"hubOS\": \"\",\n"
            "  \"hubOnlineAtLaunch\": false,\n"
            "  \"localName\": \"lab-pc\",\n"
            "  \"nodeOnlineAtLaunch\": false,\n"
            "  \"observedAt\": \"2026-11-11T11:19:20+08:00\",\n"
            "  \"snapshot\": \"startup\",\n"
            "  \"version\": \"0.6.7\"\n"
            "}");
}

TEST(StatusTest, ChosenHubWithNodeError) {
  StatusSnapshot snapshot;
  snapshot.choice = {"127.0.0.1:39100", "http://127.0.0.1:39100/", true, false};
  snapshot.info = {"0.6.7", "教室一", "192.168.48.10:39100", "windows", "amd64"};
  snapshot.node_error = NewError("Node 沒有在 10 秒內上線；請查看 C:\\data\\node.log");
  // A zero offset is written as Z, and each backslash of the paths is doubled.
  const std::string text =
      EncodeStatus("C:\\ffmpeg\\ffmpeg.exe", "lab-pc", true, false, snapshot, {2026, 1, 2, 3, 4, 5, 0, 0});
  EXPECT_NE(text.find("  \"console\": \"http://127.0.0.1:39100/\",\n  \"coordinator\": true,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"ffmpeg\": \"C:\\\\ffmpeg\\\\ffmpeg.exe\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"hubAdvertisedAddr\": \"192.168.48.10:39100\",\n  \"hubArch\": \"amd64\",\n"
                      "  \"hubName\": \"教室一\",\n  \"hubOS\": \"windows\",\n  \"hubOnlineAtLaunch\": true,\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"nodeError\": \"Node 沒有在 10 秒內上線；請查看 C:\\\\data\\\\node.log\",\n"
                      "  \"nodeOnlineAtLaunch\": false,\n  \"observedAt\": \"2026-01-02T03:04:05Z\",\n"),
            std::string::npos);
  // The launcher's own version is the last member and has no comma after it, so this pattern could
  // match nothing but a copied hub version.
  EXPECT_EQ(text.find("\"0.6.7\",\n"), std::string::npos);  // the hub's own version is not copied
}

TEST(StatusTest, WrittenOwnerOnlyAndReadBackForTheConsole) {
  testing::TempDir dir;
  StatusSnapshot snapshot;
  snapshot.choice = {"10.0.0.5:39100", "http://10.0.0.5:39100/", false, false};
  ASSERT_FALSE(WriteStatus(dir.path(), "", "lab-pc", true, true, snapshot));
  EXPECT_EQ(StatusConsole(dir.path()), "http://10.0.0.5:39100/");
  EXPECT_TRUE(testing::IsOwnerOnly(dir.Join("desktop-status.json")));
  ASSIGN_OR_FAIL(std::string text, fs::ReadFile(dir.Join("desktop-status.json")));
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(StatusTest, ConsoleOfABadFileIsEmpty) {
  testing::TempDir dir;
  EXPECT_EQ(StatusConsole(dir.path()), "");
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Valid JSON with a good console member, so its length alone must get it refused.
  const std::string oversized = "{\"console\":\"http://x/\",\"pad\":\"" + std::string(kStatusFileLimit, 'x') + "\"}";
  // Several of these hold a usable console address next to something unacceptable, such as 1e400
  // or nesting that is too deep; the file is then refused whole and not read in part.
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), std::string("{\"console\": 5}"), std::string("{\"hub\": \"x\"}"),
        std::string("{\"console\":\"http://x/\",\"n\":1e400}"), std::string("{\"console\":1e400}"),
        std::string("{\"console\":[\"http://x/\"]}"), "{\"console\":\"http://x/\",\"d\":" + deep + "}",
        std::string(100000, '{'), oversized}) {
    dir.File("desktop-status.json", text);
    EXPECT_EQ(StatusConsole(dir.path()), "") << text.substr(0, 200);
  }
}

}  // namespace
}  // namespace lv::desktop
