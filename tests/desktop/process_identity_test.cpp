/*
 * Checks how a process is tied to an executable, from pure functions up to live processes. Tables
 * first feed the path comparison, the PID file parser and the functions that turn a wait result
 * into a verdict. The enumeration tests then fill a fake process system with entries and pass it
 * to the same query functions that the last tests run against real processes. A test on the fake
 * must add its entries before it queries, and one on real processes must poll until a child shows
 * up.
 */
#include "desktop/process_identity.h"

#include <gmock/gmock.h>

#include "base/format.h"
#include "base/text.h"
#include "desktop/managed_fixture.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/syserror.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakePath;
using testing::FakeProcessSystem;
using ::testing::IsEmpty;

// The fake-system tests hand no path rules to the functions they call, so the one expectation that
// depends on letter case branches on this.
constexpr bool kWindows = path::kNative == path::Rules::kWindows;

TEST(CanonicalExecutableTest, NamesTheSameExecutableExactlyWhenEqual) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Apps\\lumenvale-node.exe", "c:\\apps\\LUMENVALE-NODE.EXE", true},
      {"C:\\Apps\\..\\Apps\\lumenvale-node.exe", "C:\\Apps\\lumenvale-node.exe", true},
      {"C:/Apps//./lumenvale-node.exe", "C:\\Apps\\lumenvale-node.exe", true},
      {"D:\\Apps\\lumenvale-node.exe", "C:\\Apps\\lumenvale-node.exe", false},
      {"C:\\Apps\\lumenvale-node.exe", "C:\\Apps\\sub\\lumenvale-node.exe", false},
      {"C:\\Apps\\lumenvale-node.exe", "C:\\Apps\\lumenvale-hub.exe", false},
      // Windows ignores the case of every letter, not only of ASCII ones.
      {"C:\\Users\\ÉLÈVE\\Apps\\Lumenvale-Node.exe", "c:\\users\\élève\\apps\\lumenvale-node.exe", true},
      {"C:\\Программы\\node.exe", "c:\\ПРОГРАММЫ\\node.exe", true},
      {"C:\\Μάθημα\\node.exe", "C:\\ΜΆΘΗΜΑ\\node.exe", true},
      {"C:\\王小明\\Node.exe", "c:\\王小明\\NODE.EXE", true},
      // ...but compares ordinally: no letter becomes two, none is dropped.
      {"C:\\Straße\\node.exe", "C:\\STRASSE\\node.exe", false},
      {"C:\\Élève\\node.exe", "C:\\Eleve\\node.exe", false},
  };
  // The rules are passed explicitly, so these Windows rows run on every platform.
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalWindowsExecutable(c.a, path::Rules::kWindows) ==
                  CanonicalWindowsExecutable(c.b, path::Rules::kWindows),
              c.same)
        << c.a << " vs " << c.b;
  }
  // The pairs above would also pass if both sides were changed in the same odd way. This pins the
  // form itself: no prefix, backslashes kept, drive and letters in lower case.
  EXPECT_EQ(CanonicalWindowsExecutable("\\\\?\\C:\\Apps\\Lumenvale-Node.exe", path::Rules::kWindows),
            "c:\\apps\\lumenvale-node.exe");
}

TEST(CanonicalExecutableTest, PosixKeepsTheLetterCase) {
  // Traced: "." and the empty element drop out, ".." takes back the first Apps, and the second
  // Apps and Node follow, which leaves /opt/Apps/Node.
  EXPECT_EQ(CanonicalWindowsExecutable("/opt/./Apps//../Apps/Node", path::Rules::kPosix), "/opt/Apps/Node");
  EXPECT_NE(CanonicalWindowsExecutable("/opt/node", path::Rules::kPosix),
            CanonicalWindowsExecutable("/opt/Node", path::Rules::kPosix));
}

TEST(PidFileTest, ReadingRule) {
  struct Case {
    std::string_view content;
    // An empty value means that the content names no process; the parser has no separate error for
    // malformed text.
    std::optional<Pid> pid;
  };
  // Space around the number is ignored, but what remains must be decimal digits only, so a sign, a
  // hex prefix or an inner space rejects it. Leading zeros do not mean octal: 0042 is 42. The
  // accepted range is 1 to 4294967295, and 4294967296 is refused instead of wrapping round to 0.
  const Case cases[] = {
      {"4312\n", 4312},
      {"  4312 \r\n", 4312},
      {"\t7", 7},
      {"0042", 42},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"12 34", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePidFileContent(c.content), c.pid) << Quote(c.content);
}

TEST(PidFileTest, ReadsFilesAndBoundsThem) {
  lv::testing::TempDir dir;
  ASSIGN_OR_FAIL(std::optional<Pid> pid, ReadPidFile(dir.File("node.pid", "4312\n")));
  EXPECT_EQ(pid, 4312u);
  // 8192 digits give an empty value, not an error, just as other unusable content does.
  ASSIGN_OR_FAIL(std::optional<Pid> huge, ReadPidFile(dir.File("hub.pid", std::string(8192, '1'))));
  EXPECT_EQ(huge, std::nullopt);
  // A missing file is an error, so a caller can tell "no file" from "a file without a usable pid".
  Result<std::optional<Pid>> missing = ReadPidFile(dir.Join("none.pid"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), fs::kErrNotExist));
}

// In the two tables below, a failed wait with a nonzero code reports the wait's own message, while
// code 0 falls through to the unknown-state message.
Error SysErr(int64_t code) { return sys::CodeError("WaitForSingleObject", "", code); }

TEST(ClassificationTest, StopQuery) {
  const Error query = NewError("query failed");
  struct Case {
    uint32_t result;
    Error wait_error;
    bool gone;
    std::string error;
  };
  const Error wait_failure = SysErr(6);
  // The query has already failed, and the wait decides what that means. A signalled process is
  // gone, so the query error is dropped. A timeout shows that it still runs, so the query error
  // stands. A failed wait puts its own error in place of the query's, and an unexpected result is
  // reported in hex.
  const Case cases[] = {
      {kWaitObject0, Error(), true, ""},
      {kWaitTimeout, Error(), false, "query failed"},
      {kWaitFailed, wait_failure, false, wait_failure.message()},
      {kWaitFailed, SysErr(0), false, "確認停止目標時收到未知等待狀態 0xffffffff"},
      {0x80, Error(), false, "確認停止目標時收到未知等待狀態 0x80"},
  };
  for (const Case& c : cases) {
    auto [gone, err] = ClassifyWindowsStopQuery(query, c.result, c.wait_error);
    EXPECT_EQ(gone, c.gone) << c.result;
    EXPECT_EQ(err.message(), c.error) << c.result;
  }
  // The table compares only text; here the returned error must equal the query error itself.
  EXPECT_TRUE(ClassifyWindowsStopQuery(query, kWaitTimeout, Error()).second == query);
}

TEST(ClassificationTest, EnumerationQueryAndOpen) {
  const Error query = NewError("query failed");
  const Error wait_failure = SysErr(5);
  struct Case {
    uint32_t result;
    Error wait_error;
    bool running;
    std::string error;
  };
  // Differs from the stop table at the timeout: a process that still runs but cannot be read is
  // reported as running without an error, so the walk can count it and go on.
  const Case cases[] = {
      {kWaitObject0, Error(), false, ""},
      {kWaitTimeout, Error(), true, ""},
      {kWaitFailed, wait_failure, false, wait_failure.message()},
      {kWaitFailed, SysErr(0), false, "等待程序身分查詢結果時收到未知狀態 0xffffffff"},
      {0x80, Error(), false, "等待程序身分查詢結果時收到未知狀態 0x80"},
  };
  for (const Case& c : cases) {
    auto [running, err] = ClassifyWindowsEnumerationQuery(query, c.result, c.wait_error);
    EXPECT_EQ(running, c.running) << c.result;
    EXPECT_EQ(err.message(), c.error) << c.result;
  }
  // True means that the candidate counts although it could not be opened. Windows gives
  // kErrorInvalidParameter for a pid that no longer exists, so that one is left out; an error of
  // unknown meaning leans towards counting.
  EXPECT_FALSE(ClassifyWindowsEnumerationOpen(Error()));
  EXPECT_FALSE(ClassifyWindowsEnumerationOpen(sys::CodeError("OpenProcess", "", kErrorInvalidParameter)));
  EXPECT_TRUE(ClassifyWindowsEnumerationOpen(sys::CodeError("OpenProcess", "", 5)));  // access denied
  EXPECT_TRUE(ClassifyWindowsEnumerationOpen(NewError("anything else")));
}

// The enumeration rules over a fake system: which candidates count.
class EnumerationTest : public ::testing::Test {
 protected:
  // All three share one folder, so a test can vary the folder or the file name alone.
  const std::string node_ = FakePath("Apps", "lumenvale-node.exe");
  const std::string hub_ = FakePath("Apps", "lumenvale-hub.exe");
  const std::string ffmpeg_ = FakePath("Apps", "ffmpeg.exe");
  FakeProcessSystem system_;
};

TEST_F(EnumerationTest, CountsExactPathsAndWhatCannotBeInspected) {
  system_.AddRunning(10, node_);
  system_.AddRunning(11, FakePath("Other", "lumenvale-node.exe"));  // another folder
  system_.AddRunning(12, hub_);
  system_.AddRunning(13, FakePath("Apps", "notepad.exe"));  // another name
  // Only the name is known here, and it matches in spite of its upper case, so the process counts.
  system_.Add(testing::Denied(14, "LUMENVALE-NODE.EXE"));
  system_.Add(testing::Vanished(15, "lumenvale-node.exe"));
  system_.Add(testing::Unreadable(16, "lumenvale-hub.exe", {kWaitTimeout, Error()}));  // runs
  system_.Add(testing::Unreadable(17, "lumenvale-hub.exe", {kWaitObject0, Error()}));  // has ended
  system_.AddRunning(18, node_);                                                       // excluded
  // Ended, though somebody still holds it open; a wait that fails is no proof.
  system_.AddRunning(19, node_).waits = {{kWaitObject0, Error()}};
  system_.AddRunning(20, node_).waits = {{kWaitFailed, SysErr(6)}};

  // 10 and 12 match by path, 14 and 16 cannot be inspected but bear a wanted name, and 20 has the
  // right path with an undecided wait. The last argument, 18, is the pid to leave out.
  ASSIGN_OR_FAIL(std::vector<Pid> pids, ManagedExecutablePIDs(system_, {node_, hub_}, 18));
  EXPECT_THAT(pids, ElementsAre(10, 12, 14, 16, 20));
  // The rights cover waiting and reading the image path; the right to terminate is never
  // requested.
  for (uint32_t access : system_.OpenAccesses()) EXPECT_EQ(access, kSynchronize | kProcessQueryLimitedInformation);
  EXPECT_THAT(system_.Killed(), IsEmpty());

  // 14 and 16 do not count here: a process that cannot be inspected matters only under a wanted
  // name.
  ASSIGN_OR_FAIL(std::vector<Pid> none, ManagedExecutablePIDs(system_, {ffmpeg_}, 0));
  EXPECT_THAT(none, IsEmpty());
}

TEST_F(EnumerationTest, LetterCaseOfThePathFollowsThePlatform) {
  // Folder and file name both differ from node_ in letter case only.
  system_.AddRunning(10, FakePath("APPS", "Lumenvale-Node.exe"));
  ASSIGN_OR_FAIL(std::vector<Pid> pids, ManagedExecutablePIDs(system_, {node_}, 0));
  if (kWindows) {
    EXPECT_THAT(pids, ElementsAre(10));
  } else {
    EXPECT_THAT(pids, IsEmpty());
  }
}

TEST_F(EnumerationTest, FailuresEndTheWalk) {
  system_.snapshot_error = NewError("snapshot failed");
  Result<std::vector<Pid>> failed = ManagedExecutablePIDs(system_, {node_}, 0);
  ASSERT_FALSE(failed.ok());
  // The snapshot error comes back as it was, with no text added.
  EXPECT_TRUE(failed.error() == system_.snapshot_error);

  // system_ still holds its snapshot error, so the next cases need fakes of their own.
  FakeProcessSystem unknown;
  unknown.Add(testing::Unreadable(5, "Lumenvale-Node.exe", {0x80, Error()}));
  failed = ManagedExecutablePIDs(unknown, {node_}, 0);
  ASSERT_FALSE(failed.ok());
  // The prefix gives the pid and the name in lower case, though the entry was added as
  // "Lumenvale-Node.exe".
  EXPECT_EQ(failed.error().message(), "讀取候選 PID 5（lumenvale-node.exe）：等待程序身分查詢結果時收到未知狀態 0x80");

  FakeProcessSystem child;
  const Error wait_failure = SysErr(6);
  // With an unreadable image a failed wait ends the walk, unlike pid 20 in the first test, whose
  // path was known. The last argument is the parent pid.
  child.Add(testing::Unreadable(6, "ffmpeg.exe", {kWaitFailed, wait_failure}, 10));
  failed = ManagedChildExecutablePIDs(child, 10, ffmpeg_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "讀取子程序 PID 6（ffmpeg.exe）：" + wait_failure.message());
  // The added prefix must not hide the cause from Is().
  EXPECT_TRUE(Is(failed.error(), wait_failure));
}

TEST_F(EnumerationTest, ChildrenNeedTheParentAndTheExactPath) {
  system_.AddRunning(10, node_);
  system_.AddRunning(20, ffmpeg_, 10);                          // the node's FFmpeg
  system_.AddRunning(21, FakePath("Other", "ffmpeg.exe"), 10);  // another folder's
  system_.AddRunning(22, ffmpeg_, 99);                          // another parent's
  system_.Add(testing::Denied(23, "FFMPEG.EXE", 10));           // cannot be inspected
  system_.AddRunning(24, FakePath("Apps", "ffprobe.exe"), 10);
  // 21, 22 and 24 each break one condition: folder, parent or file name.
  ASSIGN_OR_FAIL(std::vector<Pid> pids, ManagedChildExecutablePIDs(system_, 10, ffmpeg_));
  EXPECT_THAT(pids, ElementsAre(20, 23));
}

// Stricter than the enumeration: 11 and 12 would count there as possibly running, but here
// whatever cannot be confirmed is no match. Pid 13 was never added.
TEST_F(EnumerationTest, PidMatchesOnlyTheExactLiveImage) {
  system_.AddRunning(10, node_);
  system_.Add(testing::Unreadable(11, "lumenvale-node.exe", {kWaitTimeout, Error()}));
  system_.Add(testing::Denied(12, "lumenvale-node.exe"));
  system_.AddRunning(14, node_).waits = {{kWaitObject0, Error()}};  // ended, still held open
  EXPECT_FALSE(ManagedPIDMatches(system_, 14, node_));
  EXPECT_TRUE(ManagedPIDMatches(system_, 10, node_));
  EXPECT_TRUE(ManagedPIDMatches(system_, 10, path::Join({path::Dir(node_), "..", "Apps", "lumenvale-node.exe"})));
  EXPECT_FALSE(ManagedPIDMatches(system_, 10, hub_));
  EXPECT_FALSE(ManagedPIDMatches(system_, 11, node_));
  EXPECT_FALSE(ManagedPIDMatches(system_, 12, node_));
  EXPECT_FALSE(ManagedPIDMatches(system_, 13, node_));
  for (uint32_t access : system_.OpenAccesses()) EXPECT_EQ(access, kSynchronize | kProcessQueryLimitedInformation);
}

// The same rules against real processes: the sleeper copied under the
// managed programs' names into folders of a temporary folder.
class RealIdentityTest : public ::testing::Test {
 protected:
  // Must come before app_ and other_, whose initializers use it.
  lv::testing::TempDir dir_;
  const std::string app_ = dir_.Join("app");
  const std::string other_ = dir_.Join("other");
  // Members are destroyed in reverse order, so own_ goes before dir_, whose folder holds the
  // started executables.
  testing::OwnProcesses own_;
};

TEST_F(RealIdentityTest, FindsProcessesByExactPath) {
  // The same two names exist in both folders, so only the folder tells the copies apart.
  const std::string node = testing::CopySleeper(app_, "lumenvale-node");
  const std::string ffmpeg = testing::CopySleeper(app_, "ffmpeg");
  const std::string other_node = testing::CopySleeper(other_, "lumenvale-node");
  const std::string other_ffmpeg = testing::CopySleeper(other_, "ffmpeg");

  // In "parent" mode the sleeper starts the given program as its child. A returned pid of 0 means
  // that the start failed.
  const Pid parent = own_.Start(node, {"parent", ffmpeg, std::string(testing::kSleepMs)});
  const Pid foreign = own_.Start(other_node, {"parent", other_ffmpeg, std::string(testing::kSleepMs)});
  ASSERT_NE(parent, 0u);
  ASSERT_NE(foreign, 0u);
  const ProcessSystem& system = RealProcessSystem();

  std::vector<Pid> children;
  // The child appears some time after its parent, so early queries may find nothing. A query that
  // fails is simply tried again.
  ASSERT_TRUE(testing::WaitUntil([&] {
    Result<std::vector<Pid>> found = ManagedChildExecutablePIDs(system, parent, ffmpeg);
    if (found.ok()) children = *found;
    return children.size() == 1;
  })) << "the sleeper's ffmpeg child never showed";
  own_.Adopt(children[0], ffmpeg);
  // The foreign node's FFmpeg is its child, but not from this folder.
  std::vector<Pid> foreign_children;
  ASSERT_TRUE(testing::WaitUntil([&] {
    Result<std::vector<Pid>> found = ManagedChildExecutablePIDs(system, foreign, other_ffmpeg);
    if (found.ok()) foreign_children = *found;
    return foreign_children.size() == 1;
  }));
  own_.Adopt(foreign_children[0], other_ffmpeg);
  // Asked only after the child has been seen, so an empty answer cannot mean that it was too
  // early.
  ASSIGN_OR_FAIL(std::vector<Pid> not_managed, ManagedChildExecutablePIDs(system, foreign, ffmpeg));
  EXPECT_THAT(not_managed, IsEmpty());
  ASSIGN_OR_FAIL(std::vector<Pid> not_ours, ManagedChildExecutablePIDs(system, parent, other_ffmpeg));
  EXPECT_THAT(not_ours, IsEmpty());

  EXPECT_TRUE(ManagedPIDMatches(system, parent, node));
  EXPECT_FALSE(ManagedPIDMatches(system, parent, other_node));
  EXPECT_FALSE(ManagedPIDMatches(system, parent, ffmpeg));
  EXPECT_TRUE(ManagedPIDMatches(system, children[0], ffmpeg));
  // This test program is alive but runs another image.
  EXPECT_FALSE(ManagedPIDMatches(system, OwnPid(), node));

  ASSIGN_OR_FAIL(std::vector<Pid> nodes, ManagedExecutablePIDs(system, {node}, OwnPid()));
  EXPECT_THAT(nodes, ElementsAre(parent));
  ASSIGN_OR_FAIL(std::vector<Pid> both, ManagedExecutablePIDs(system, {node, other_node}, 0));
  // The order of a real snapshot is not tied to the order of the starts.
  EXPECT_THAT(both, ::testing::UnorderedElementsAre(parent, foreign));
  // Leaving out the parent does not leave out its child, and the other folder's ffmpeg is not
  // counted.
  ASSIGN_OR_FAIL(std::vector<Pid> excluded, ManagedExecutablePIDs(system, {node, ffmpeg}, parent));
  EXPECT_THAT(excluded, ElementsAre(children[0]));

  // An ended process is gone for every query.
  proc::Process* process = own_.Find(parent);
  ASSERT_NE(process, nullptr);
  ASSERT_OK(process->Kill());
  // On POSIX a killed child stays in the process table until it is waited for, so this comes
  // before the queries.
  ASSERT_OK(process->Wait());
  EXPECT_FALSE(ManagedPIDMatches(system, parent, node));
  OpenedProcess gone = system.Open(parent, kProcessQueryLimitedInformation);
  // Both answers are allowed, since an ended process can stay openable while a handle to it
  // exists. Not being found must not be reported as an error.
  if (!gone.found) {
    EXPECT_OK(gone.error);
  }
  ASSIGN_OR_FAIL(nodes, ManagedExecutablePIDs(system, {node}, 0));
  EXPECT_THAT(nodes, IsEmpty());
}

TEST_F(RealIdentityTest, WaitsOnTheOpenedProcess) {
  const std::string node = testing::CopySleeper(app_, "lumenvale-node");
  const Pid pid = own_.Start(node, {"sleep", std::string(testing::kSleepMs)});
  ASSERT_NE(pid, 0u);
  // Opened before the kill, so the later wait is on this very process and not on a pid looked up
  // again.
  OpenedProcess opened = RealProcessSystem().Open(pid, kSynchronize | kProcessQueryLimitedInformation);
  ASSERT_TRUE(opened.found);
  ASSERT_OK(opened.error);
  EXPECT_EQ(CanonicalWindowsExecutable(opened.image), CanonicalWindowsExecutable(node));
  // A zero timeout only polls; the next wait really blocks for a moment. Both must report a
  // process that still runs.
  EXPECT_EQ(opened.handle->Wait(std::chrono::milliseconds(0)).result, kWaitTimeout);
  EXPECT_EQ(opened.handle->Wait(std::chrono::milliseconds(30)).result, kWaitTimeout);
  // Nothing waits through own_ here, so the opened handle alone has to notice the end.
  ASSERT_OK(own_.Find(pid)->Kill());
  const WaitOutcome ended = opened.handle->Wait(std::chrono::seconds(10));
  EXPECT_EQ(ended.result, kWaitObject0);
  EXPECT_OK(ended.error);
}

TEST(RealSnapshotTest, ListsThisProcessWithItsName) {
  ASSIGN_OR_FAIL(std::vector<ProcessEntry> entries, RealProcessSystem().Snapshot());
  ASSIGN_OR_FAIL(std::string self, sys::ExecutablePath());
  bool found = false;
  for (const ProcessEntry& entry : entries) {
    if (entry.pid != OwnPid()) continue;
    found = true;
    // Compared without ASCII letter case, as the snapshot and the path may spell the name
    // differently.
    EXPECT_EQ(ToLowerAscii(entry.name), ToLowerAscii(path::Base(self)));
  }
  // Without this, a snapshot that lacks this process would pass, as the loop would check nothing.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace lv::desktop
