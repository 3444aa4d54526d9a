// desktop.pid, the stop marker and stop-helper registrations: what is
// proven stale goes, what is not stays and is reported, and a registration
// is believed only when its helper answers the token.
#include "desktop/instance_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/format.h"
#include "loopback_peer.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using desktop::testing::FakeProcesses;
using desktop::testing::FreeLoopbackAddr;
using desktop::testing::OneShotServer;
using desktop::testing::RawExchange;

// Stands for a process other than this one. Whether it counts as running is decided by what each
// test puts into FakeProcesses.
constexpr Pid kOther = 4242;
// 32 lowercase hexadecimal digits, the form that passes the token check. The tests shorten or
// replace it to fail that check.
const std::string kToken = "00112233445566778899aabbccddeeff";

std::string SelfPath() { return sys::ExecutablePath().value_or(""); }

class DesktopPidTest : public ::testing::Test {
 protected:
  std::string PidFile() const { return DesktopPIDPath(dir_.path()); }
  lv::testing::TempDir dir_;
  FakeProcesses processes_;
};

TEST_F(DesktopPidTest, StaleFilesAreReplacedByTheClaim) {
  // Three ways to be stale: an id under which no launcher runs, text that is no number, and the
  // number zero.
  for (const char* content : {"4242\n", "abc", "0\n"}) {
    ASSERT_OK(fs::WriteFile(PidFile(), content));
    processes_.Set(SelfPath(), {});  // nobody runs the launcher under 4242
    ASSERT_OK(ClaimDesktopPID(processes_.Environment(), dir_.path())) << content;
    ASSIGN_OR_FAIL(std::string now, fs::ReadFile(PidFile()));
    EXPECT_EQ(now, Sprintf("%d\n", OwnPid())) << content;
    EXPECT_TRUE(lv::testing::IsOwnerOnly(PidFile()));
    ASSERT_OK(fs::Remove(PidFile()));
  }
  // The enumeration asked for the launcher's own executable, leaving itself out.
  EXPECT_EQ(processes_.Asked().front(), std::vector<std::string>{SelfPath()});
}

// A stop command may read the file at any moment of a claim. An empty file
// would look stale to it, and it would delete the id that the new launcher
// is writing: the claim is never seen half written.
TEST_F(DesktopPidTest, AClaimIsNeverSeenHalfWritten) {
  processes_.Set(SelfPath(), {});  // the file's id is always proven stale
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> empty_reads{0};
  std::thread reader([&] {
    // Reads that fail are passed over, since the file does not exist before the first claim. Only
    // a read that succeeds and returns nothing counts as a half-written claim.
    while (!done) {
      Result<std::string> content = fs::ReadFile(PidFile());
      if (!content.ok()) continue;
      ++reads;
      if (content->empty()) ++empty_reads;
    }
  });
  Error failed;
  // The first round finds no file, the later ones find this process's own id and have to succeed
  // over it too. The loop ends at the first error, which stays in failed.
  for (int i = 0; i < 2000 && !failed; ++i) failed = ClaimDesktopPID(processes_.Environment(), dir_.path());
  // The thread is joined before anything is checked: leaving the test with a joinable std::thread
  // would end the whole program.
  done = true;
  reader.join();
  EXPECT_OK(failed);
  // Without one successful read, the zero below would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(empty_reads, 0) << "of " << reads << " reads";
}

TEST_F(DesktopPidTest, LiveOwnerKeepsItsFile) {
  ASSERT_OK(fs::WriteFile(PidFile(), "4242\n"));
  // The file is the same as in the stale case; only the process list differs. It is the running
  // executable, not the number in the file, that protects the owner.
  processes_.Set(SelfPath(), {kOther});
  Error err = ClaimDesktopPID(processes_.Environment(), dir_.path());
  EXPECT_EQ(err.message(), "控制埠雖可用，但 desktop.pid 的 exact-path owner 仍在；為避免重複啟動，已保留現場");
  EXPECT_EQ(fs::ReadFile(PidFile()).value_or(""), "4242\n");
  ASSIGN_OR_FAIL(bool running, DesktopPIDOwnerRunning(processes_.Environment(), dir_.path()));
  EXPECT_TRUE(running);
}

TEST_F(DesktopPidTest, EnumerationFailureKeepsTheFile) {
  ASSERT_OK(fs::WriteFile(PidFile(), "4242\n"));
  // A failed enumeration proves neither that the owner runs nor that it is gone. The answer is
  // therefore an error instead of false, which a caller could take as leave to delete the file.
  processes_.Fail(NewError("snapshot failed"));
  Result<bool> running = DesktopPIDOwnerRunning(processes_.Environment(), dir_.path());
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().message(), "檢查 Desktop PID owner：snapshot failed");
  EXPECT_TRUE(fs::Stat(PidFile()).ok());
}

TEST_F(DesktopPidTest, NoFileMeansNoOwner) {
  ASSIGN_OR_FAIL(bool running, DesktopPIDOwnerRunning(processes_.Environment(), dir_.path()));
  EXPECT_FALSE(running);
  // The missing file settles the question by itself, so no processes are enumerated.
  EXPECT_TRUE(processes_.Asked().empty());
}

TEST_F(DesktopPidTest, ReleaseDeletesOnlyItsOwnFile) {
  EXPECT_OK(ReleaseDesktopPID(dir_.path()));  // nothing to do

  // The blanks are trimmed before the comparison, and the message quotes the trimmed 4242.
  ASSERT_OK(fs::WriteFile(PidFile(), " 4242 \n"));
  Error err = ReleaseDesktopPID(dir_.path());
  EXPECT_EQ(err.message(), "Desktop PID 檔不是目前程序（內容 \"4242\"）；為避免刪除別人的證據，已保留");
  EXPECT_TRUE(fs::Stat(PidFile()).ok());

  ASSERT_OK(fs::WriteFile(PidFile(), Sprintf("%d\n", OwnPid())));
  EXPECT_OK(ReleaseDesktopPID(dir_.path()));
  EXPECT_FALSE(fs::Stat(PidFile()).ok());
}

TEST(StopMarkerTest, WriteTestClear) {
  lv::testing::TempDir dir;
  ASSIGN_OR_FAIL(bool before, DesktopStopRequested(dir.path()));
  EXPECT_FALSE(before);
  ASSERT_OK(WriteDesktopStopRequest(dir.path()));
  ASSIGN_OR_FAIL(bool after, DesktopStopRequested(dir.path()));
  EXPECT_TRUE(after);
  // For people: the time of the request, RFC 3339 with the fraction.
  ASSIGN_OR_FAIL(std::string content, fs::ReadFile(DesktopStopMarkerPath(dir.path())));
  // In YYYY-MM-DDT the first dash is at index 4 and the T at index 10.
  EXPECT_EQ(content[4], '-');
  EXPECT_EQ(content[10], 'T');
  EXPECT_TRUE(content.ends_with("\n"));
  EXPECT_TRUE(lv::testing::IsOwnerOnly(DesktopStopMarkerPath(dir.path())));
  EXPECT_OK(ClearDesktopStopRequest(dir.path()));
  // The second call finds no marker and still succeeds, so clearing can be repeated.
  EXPECT_OK(ClearDesktopStopRequest(dir.path()));
  ASSIGN_OR_FAIL(bool cleared, DesktopStopRequested(dir.path()));
  EXPECT_FALSE(cleared);
}

TEST(StopHelperTest, RegisterAnswerUnregister) {
  lv::testing::TempDir dir;
  ASSIGN_OR_FAIL(std::unique_ptr<DesktopStopHelper> helper, RegisterDesktopStopHelper(dir.path()));
  const std::string file = DesktopStopHelperPath(dir.path(), OwnPid());
  const DesktopStopHelperRegistration& mine = helper->Registration();
  ASSIGN_OR_FAIL(std::string content, fs::ReadFile(file));
  // The exact bytes are pinned: the order of the keys, no blanks between them, and one line feed
  // at the end.
  EXPECT_EQ(content, Sprintf("{\"pid\":%d,\"address\":\"%s\",\"token\":\"%s\"}\n", OwnPid(), mine.address, mine.token));
  EXPECT_TRUE(mine.address.starts_with("127.0.0.1:"));
  EXPECT_EQ(mine.token.size(), 32u);
  EXPECT_EQ(mine.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(lv::testing::IsOwnerOnly(file));
  // Only the registration is left in the folder, no temporary file.
  EXPECT_EQ(fs::ReadDir(dir.path()).value_or({}),
            std::vector<std::string>{Sprintf("desktop.stop-helper.%d", OwnPid())});

  ASSIGN_OR_FAIL(bool registered, IsRegisteredDesktopStopHelper(dir.path(), OwnPid()));
  EXPECT_TRUE(registered);
  // Anything but the token gets no answer.
  EXPECT_EQ(RawExchange(mine.address, "ffeeddccbbaa99887766554433221100\n"), "");
  // Blanks and the carriage return around the token are ignored, and the exchange can take place
  // again after a refused one.
  EXPECT_EQ(RawExchange(mine.address, "  " + mine.token + "\r\n"), "ok\n");

  EXPECT_OK(helper->Unregister());
  EXPECT_FALSE(fs::Stat(file).ok());
  ASSIGN_OR_FAIL(bool gone, IsRegisteredDesktopStopHelper(dir.path(), OwnPid()));
  EXPECT_FALSE(gone);
}

TEST(StopHelperTest, ReplacedOrDamagedRegistrationIsKept) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_prefix;
  };
  const std::string pid = std::to_string(OwnPid());
  // The replaced row keeps this process's id and changes the address and token, which shows that
  // the id alone does not make a registration one's own. Only the beginning of each message is
  // compared, as the damaged row goes on with the parser's text.
  const std::vector<Case> cases = {
      {"replaced", "{\"pid\":" + pid + ",\"address\":\"127.0.0.1:1\",\"token\":\"" + kToken + "\"}\n",
       "停止工具 PID " + pid + " 登記已被替換；已保留證據"},
      {"damaged", "{", "停止工具 PID " + pid + " 登記已損壞；已保留證據：json"},
  };
  for (const Case& c : cases) {
    lv::testing::TempDir dir;
    ASSIGN_OR_FAIL(std::unique_ptr<DesktopStopHelper> helper, RegisterDesktopStopHelper(dir.path()));
    const std::string file = DesktopStopHelperPath(dir.path(), OwnPid());
    // Overwrites the file behind the helper's back. Unregister has to read it again and compare,
    // instead of deleting by path.
    ASSERT_OK(fs::WriteFile(file, c.content));
    Error err = helper->Unregister();
    EXPECT_TRUE(err.message().starts_with(c.want_prefix)) << c.name << ": " << err.message();
    EXPECT_EQ(fs::ReadFile(file).value_or(""), c.content) << c.name;
  }
}

TEST(StopHelperTest, InvalidRegistrationsAreReportedNotDeleted) {
  constexpr Pid kNamed = 4100;
  // Well formed, but nobody answers there. Rows that use it get past the address check, so they
  // can only fail on the part they mean to break.
  const std::string listening = FreeLoopbackAddr();
  // The id is put in without quotes and the texts without escaping, so a caller can pass values
  // that the real encoder would not be given.
  auto registration = [&](std::string pid, std::string address, std::string token) {
    return "{\"pid\":" + pid + ",\"address\":\"" + address + "\",\"token\":\"" + token + "\"}\n";
  };
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // the message, or its beginning when it ends in "："
  };
  // Each row aims at one check. For example, substr(2) leaves 30 of the 32 digits, and the
  // oversized row is a valid registration behind 2000 blanks, so nothing but its length is wrong.
  const std::vector<Case> cases = {
      {"pid differs from the name", registration("4200", listening, kToken),
       "停止工具 PID 4100 登記身分不符；已保留證據"},
      {"any-address host", registration("4100", "0.0.0.0:5", kToken), "停止工具 PID 4100 驗證位址無效；已保留證據"},
      {"no port", registration("4100", "127.0.0.1:", kToken), "停止工具 PID 4100 驗證位址無效；已保留證據"},
      {"host name", registration("4100", "localhost:5", kToken), "停止工具 PID 4100 驗證位址無效；已保留證據"},
      {"30 digits", registration("4100", listening, kToken.substr(2)), "停止工具 PID 4100 驗證權杖無效；已保留證據"},
      {"not hexadecimal", registration("4100", listening, std::string(32, 'g')),
       "停止工具 PID 4100 驗證權杖無效；已保留證據"},
      {"not JSON", "pid=4100", "停止工具 PID 4100 登記內容無效；已保留證據："},
      {"pid as text", "{\"pid\":\"4100\"}", "停止工具 PID 4100 登記內容無效；已保留證據："},
      {"oversized", std::string(2000, ' ') + registration("4100", listening, kToken),
       "停止工具 PID 4100 登記內容無效；已保留證據："},
  };
  for (const Case& c : cases) {
    lv::testing::TempDir dir;
    const std::string file = DesktopStopHelperPath(dir.path(), kNamed);
    ASSERT_OK(fs::WriteFile(file, c.content));
    Result<bool> registered = IsRegisteredDesktopStopHelper(dir.path(), kNamed);
    ASSERT_FALSE(registered.ok()) << c.name;
    // A want that ends in the full-width colon is followed by a detail that the table does not
    // pin, so only the beginning is compared.
    if (c.want.ends_with("：")) {
      EXPECT_TRUE(registered.error().message().starts_with(c.want)) << c.name << ": " << registered.error().message();
    } else {
      EXPECT_EQ(registered.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(fs::ReadFile(file).value_or(""), c.content) << c.name;
  }
}

TEST(StopHelperTest, OnlyAnOkAnswerCounts) {
  constexpr Pid kNamed = 4100;
  struct Case {
    const char* name;
    std::string answer;
    bool want;
  };
  // Blanks around the answer are ignored, but the case counts and so does the line feed: "ok"
  // followed by a closed connection is an unfinished line and proves nothing.
  const std::vector<Case> cases = {
      {"ok", "ok\n", true},  {"ok with blanks", " ok\r\n", true},     {"no", "no\n", false},
      {"OK", "OK\n", false}, {"ok without a line feed", "ok", false}, {"silence", "", false},
  };
  for (const Case& c : cases) {
    lv::testing::TempDir dir;
    // The server has to exist before the file is written, because its address goes into the
    // registration. It serves one exchange, hence a new one for each row.
    OneShotServer helper(c.answer);
    ASSERT_OK(fs::WriteFile(DesktopStopHelperPath(dir.path(), kNamed),
                            EncodeDesktopStopHelperRegistration({kNamed, helper.addr(), kToken})));
    ASSIGN_OR_FAIL(bool registered, IsRegisteredDesktopStopHelper(dir.path(), kNamed));
    EXPECT_EQ(registered, c.want) << c.name;
    // What is sent does not depend on the answer: the token and a single line feed.
    EXPECT_EQ(helper.Received(), kToken + "\n") << c.name;
  }
  // Nobody at the address, or no registration at all: not a helper, no error.
  lv::testing::TempDir dir;
  ASSERT_OK(fs::WriteFile(DesktopStopHelperPath(dir.path(), kNamed),
                          EncodeDesktopStopHelperRegistration({kNamed, FreeLoopbackAddr(), kToken})));
  ASSIGN_OR_FAIL(bool nobody, IsRegisteredDesktopStopHelper(dir.path(), kNamed));
  EXPECT_FALSE(nobody);
  // Id 4101 has no file in this folder, which is the ordinary state of a process that is no
  // helper.
  ASSIGN_OR_FAIL(bool missing, IsRegisteredDesktopStopHelper(dir.path(), kNamed + 1));
  EXPECT_FALSE(missing);
}

TEST(StopHelperTest, RegistrationDecoding) {
  // Decoding looks at the form only: the order of keys is free, unknown keys are skipped and a
  // missing address becomes empty. The two-digit token passes here, while
  // IsRegisteredDesktopStopHelper refuses one of 30 digits.
  ASSIGN_OR_FAIL(DesktopStopHelperRegistration decoded,
                 DecodeDesktopStopHelperRegistration("{\"token\":\"ab\",\"extra\":[1],\"pid\":7}"));
  EXPECT_EQ(decoded, (DesktopStopHelperRegistration{7, "", "ab"}));
  // Refused are a root that is no object, a fraction, an id too large for its type, a value of the
  // wrong type, empty input, text after the object, and deep nesting even under a key that would
  // be skipped.
  for (const char* bad : {"[]", "{\"pid\":1.5}", "{\"pid\":99999999999999999999}", "{\"address\":5}", "",
                          "{\"pid\":1}{", "{\"a\":[[[[[[[[[[[]]]]]]]]]]]}"}) {
    EXPECT_FALSE(DecodeDesktopStopHelperRegistration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace lv::desktop
