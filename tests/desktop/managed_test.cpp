/*
 * Checks how managed programs are started, recorded in PID files and stopped: first the pure
 * decisions over a table and a fake process system, then StopManagedOne and StopManaged over
 * replaceable LauncherEnvironment slots, then copies of the sleeper run as real processes. A stop
 * reads the PID file, resolves the executable, ends the recorded process through stop_pid, and
 * then looks for survivors of the same executable and, for the node, for its ffmpeg children. The
 * PID file is the evidence all this turns on: it goes once everything is confirmed ended and stays
 * after a failure. Many messages are compared in full, so a change to their wording, separators or
 * PID lists shows up here.
 */
#include "desktop/managed.h"

#include <atomic>

#include <gmock/gmock.h>

#include "base/format.h"
#include "desktop/managed_fixture.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "platform/syserror.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakePath;
using testing::FakeProcessSystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::StartsWith;

// Appended to the ffmpeg name too, because the code under test builds that path itself from the
// folder of the managed executable and the platform's suffix.
const std::string kExe(sys::kExeSuffix);

// An environment whose managed-process slots fail the test when called:
// each test replaces the ones it means to use.
LauncherEnvironment UnusedEnvironment() {
  LauncherEnvironment env;
  // Runs the operation directly and takes no ownership; the test that cares about ownership puts
  // its own wrapper here.
  env.with_managed_stop_ownership = [](const std::function<Error()>& op) { return op(); };
  env.managed_executable = [](std::string_view name) -> Result<std::string> {
    // The ".exe" is fixed on every platform: with the fake slots this path is compared as text and
    // never started, so node gives lumenvale-node.exe on Linux as well.
    return FakePath("Apps", "lumenvale-" + std::string(name) + ".exe");
  };
  // The one slot here that fails the test when called. The listing slots below answer with empty
  // lists instead, so a test that replaces just stop_pid gets a stop that finds no survivors and
  // runs through to removing the PID file.
  env.stop_pid = [](Pid pid, std::string_view) {
    ADD_FAILURE() << "stop_pid(" << pid << ") was not expected";
    return NewError("unexpected stop");
  };
  env.managed_executable_pids = [](const std::vector<std::string>&, Pid) -> Result<std::vector<Pid>> {
    return std::vector<Pid>();
  };
  env.managed_child_executable_pids = [](Pid, std::string_view) -> Result<std::vector<Pid>> {
    return std::vector<Pid>();
  };
  env.managed_pid_matches = [](Pid, std::string_view) { return false; };
  // Writes for real, readable by the owner only.
  env.write_pid_file = [](std::string_view path, std::string_view content) {
    return fs::WriteFile(path, content, fs::Access::kOwnerOnly);
  };
  return env;
}

// ReconcileWindowsTaskkillFailure decides whether a failed taskkill may count as a success. That
// takes both a wait that reports the process ended and an empty, error-free list of ffmpeg
// children; anything else keeps the taskkill error and adds what was found.
TEST(ReconcileTaskkillTest, Table) {
  const Error taskkill = NewError("exit status 128");
  const Error wait_failure = sys::CodeError("WaitForSingleObject", "", 6);
  const Error listing = NewError("snapshot failed");
  struct Case {
    std::string_view name;
    std::string output;
    uint32_t wait_result;
    Error wait_error;
    std::vector<Pid> children;
    Error children_error;
    std::string want;  // "" for reconciled
  };
  // Extra findings follow the taskkill error after "；", while a second real error is joined on a
  // line of its own. A failed wait whose error code is 0 names no cause, so it is reported as an
  // unknown state, and the 0xffffffff in that message is the kWaitFailed result itself.
  const Case cases[] = {
      {"still running", "", kWaitTimeout, Error(), {}, Error(), "exit status 128"},
      {"output joins the error",
       " ERROR: access denied\r\n",
       kWaitTimeout,
       Error(),
       {},
       Error(),
       "exit status 128：ERROR: access denied"},
      {"unknown result", "", 0x80, Error(), {}, Error(), "exit status 128；等待受管主程序回傳未知狀態 0x80"},
      {"failed wait of code 0",
       "",
       kWaitFailed,
       sys::CodeError("WaitForSingleObject", "", 0),
       {},
       Error(),
       "exit status 128；等待受管主程序回傳未知狀態 0xffffffff"},
      {"failed wait",
       "",
       kWaitFailed,
       wait_failure,
       {},
       Error(),
       "exit status 128\n等待受管主程序：" + wait_failure.message()},
      {"listing failed",
       "",
       kWaitObject0,
       Error(),
       {},
       listing,
       "exit status 128\n驗證受管 ffmpeg 子程序：snapshot failed"},
      {"children survive",
       "x",
       kWaitObject0,
       Error(),
       {31, 32},
       Error(),
       "exit status 128：x；受管 ffmpeg 子程序仍存活（PID [31 32]）"},
      {"reconciled", "ERROR: not found", kWaitObject0, Error(), {}, Error(), ""},
  };
  for (const Case& c : cases) {
    Error err =
        ReconcileWindowsTaskkillFailure(taskkill, c.output, c.wait_result, c.wait_error, c.children, c.children_error);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // An empty message is the reconciled case. In the others the original taskkill error must stay
    // in the chain, so that callers can still match it with Is.
    if (err) {
      EXPECT_TRUE(Is(err, taskkill)) << c.name;
    }
  }
}

// StopPID's decisions over a fake system.
class StopPidTest : public ::testing::Test {
 protected:
  // The one executable StopPID is told to accept in these tests; a process counts as managed when
  // its image is this path in canonical form.
  const std::string node_ = FakePath("Apps", "lumenvale-node.exe");
  FakeProcessSystem system_;
  LogCapture log_;
};

// Each process here fails identification in its own way, and StopPID must return before the kill.
// Once a process has been opened but its image cannot be read, a wait settles the answer: ended
// means gone, still running returns the query error, a failed wait returns the wait error, and any
// other result is reported as an unknown state.
TEST_F(StopPidTest, WhatCannotBeIdentifiedIsNotTouched) {
  const Error denied = sys::CodeError("OpenProcess", "", 5);
  const Error query = NewError("no image");
  const Error wait_failure = sys::CodeError("WaitForSingleObject", "", 6);
  system_.Add(testing::Denied(2, "lumenvale-node.exe", 0, denied));
  system_.Add(testing::Unreadable(3, "lumenvale-node.exe", {kWaitObject0, Error()}, 0, query));
  system_.Add(testing::Unreadable(4, "lumenvale-node.exe", {kWaitTimeout, Error()}, 0, query));
  system_.Add(testing::Unreadable(5, "lumenvale-node.exe", {kWaitFailed, wait_failure}, 0, query));
  system_.Add(testing::Unreadable(6, "lumenvale-node.exe", {0x80, Error()}, 0, query));
  // Opens and reads without trouble but runs another program, as after the system has given a
  // recorded id to a new process.
  system_.AddRunning(7, FakePath("Apps", "notepad.exe"));

  EXPECT_TRUE(StopPID(system_, 1, node_) == kErrManagedProcessGone);  // no such process
  EXPECT_TRUE(StopPID(system_, 2, node_) == denied);
  EXPECT_TRUE(StopPID(system_, 3, node_) == kErrManagedProcessGone);  // ended
  EXPECT_TRUE(StopPID(system_, 4, node_) == query);                   // runs, unknown
  EXPECT_TRUE(StopPID(system_, 5, node_) == wait_failure);
  EXPECT_EQ(StopPID(system_, 6, node_).message(), "確認停止目標時收到未知等待狀態 0x80");
  EXPECT_EQ(StopPID(system_, 7, node_).message(),
            Sprintf("PID 7 是 %q，不是受管的 %q", CanonicalWindowsExecutable(FakePath("Apps", "notepad.exe")),
                    CanonicalWindowsExecutable(node_)));
  // No tree kill was attempted for any of the seven ids, and each open asked for the same access
  // mask, so a wider request in StopPID would fail here.
  EXPECT_THAT(system_.Killed(), IsEmpty());
  for (uint32_t access : system_.OpenAccesses()) EXPECT_EQ(access, 0x101000u);
}

TEST_F(StopPidTest, KillsTheIdentifiedTreeAndWaits) {
  const std::string spelled = path::kNative == path::Rules::kWindows ? "\\\\?\\C:\\APPS\\Lumenvale-Node.EXE"
                                                                     : FakePath("Apps", "../Apps/lumenvale-node.exe");
  // AddRunning returns the stored process, so its waits can be replaced in place. A single answer
  // repeats, which makes each wait on that process end the same way.
  system_.AddRunning(10, spelled).waits = {{kWaitObject0, Error()}};
  system_.AddRunning(11, node_).waits = {{kWaitTimeout, Error()}};
  const Error wait_failure = sys::CodeError("WaitForSingleObject", "", 6);
  system_.AddRunning(12, node_).waits = {{kWaitFailed, wait_failure}};
  system_.AddRunning(13, node_).waits = {{0x80, Error()}};

  EXPECT_OK(StopPID(system_, 10, node_));
  // The kill itself reported success here; the error comes from the wait after it. A kill that is
  // not followed by a confirmed end is a failed stop.
  EXPECT_EQ(StopPID(system_, 11, node_).message(), "PID 11 強制終止後 2s 仍未退出");
  EXPECT_TRUE(StopPID(system_, 12, node_) == wait_failure);
  // A wait that answers nonsense confirms nothing.
  EXPECT_TRUE(StopPID(system_, 13, node_));
  // All four were killed, though three of the stops failed: those failures lie in confirming the
  // end, not in identifying the process.
  EXPECT_THAT(system_.Killed(), ElementsAre(10, 11, 12, 13));
  // A kill that reports success skips the reconciling step, so its log line must not appear.
  EXPECT_FALSE(log_.Contains("taskkill"));
}

TEST_F(StopPidTest, FailedTaskkillIsForgivenOnlyWhenTheTreeIsGone) {
  const Error taskkill = NewError("exit status 128");
  // Every tree kill fails with the same text. The id 7 in it matches none of the processes below:
  // the text is passed on with its line end trimmed, and the verdict comes from the wait and the
  // list of children.
  system_.kill_tree = [&](Pid) { return TreeKillOutcome{"ERROR: The process \"7\" not found.\r\n", taskkill}; };
  // Ended before taskkill ran; its FFmpeg from another folder is not ours.
  system_.AddRunning(20, node_).waits = {{kWaitObject0, Error()}};
  // The right file name and the right parent but another folder, so it does not count as a
  // surviving managed child and the stop of 20 is forgiven.
  system_.AddRunning(21, FakePath("Other", "ffmpeg" + kExe), 20);
  // Ended, but its FFmpeg lives on.
  system_.AddRunning(30, node_).waits = {{kWaitObject0, Error()}};
  // Same parent link as above, but in the node's own folder, so the stop of 30 fails and names PID
  // 31.
  system_.AddRunning(31, FakePath("Apps", "ffmpeg" + kExe), 30);
  // Still running.
  system_.AddRunning(40, node_).waits = {{kWaitTimeout, Error()}};

  EXPECT_OK(StopPID(system_, 20, node_));
  EXPECT_TRUE(log_.Contains("taskkill /T 回傳非零，但 PID 20 與其受管 ffmpeg 子程序皆已確認停止")) << log_.text();

  Error err = StopPID(system_, 30, node_);
  EXPECT_EQ(err.message(),
            "exit status 128：ERROR: The process \"7\" not found.；受管 ffmpeg 子程序仍存活（PID [31]）");
  err = StopPID(system_, 40, node_);
  EXPECT_EQ(err.message(), "exit status 128：ERROR: The process \"7\" not found.");
  EXPECT_TRUE(Is(err, taskkill));
  // The forgiving line is logged for 20 alone; for 30 and 40 it would claim a stop that did not
  // happen.
  EXPECT_FALSE(log_.Contains("PID 30 與"));
  EXPECT_FALSE(log_.Contains("PID 40 與"));
}

// StopManagedOne and StopManaged over fake slots.
class StopManagedFakeTest : public ::testing::Test {
 protected:
  std::string PidFile(std::string_view name) { return ManagedPidFile(dir_.path(), name); }

  lv::testing::TempDir dir_;
  LauncherEnvironment env_ = UnusedEnvironment();
};

// Without a PID file a stop succeeds before it reaches stop_pid, which would fail the test, and
// the program counts as not running.
TEST_F(StopManagedFakeTest, NothingRecordedIsNothingToDo) {
  EXPECT_OK(StopManagedOne(env_, dir_.path(), "node"));
  ASSIGN_OR_FAIL(bool running, ManagedProcessRunning(env_, dir_.path(), "node"));
  EXPECT_FALSE(running);
}

TEST_F(StopManagedFakeTest, InvalidContentIsKeptAndNeverActedOn) {
  // The content must be one positive decimal number that fits. 4294967296 is 2^32, one more than
  // 32 bits hold, and cutting it down would give 0; "12 13" must not be read as 12, nor "+7" as 7.
  // Reaching stop_pid with any of these would fail the test.
  for (std::string_view content : {"abc", "0", "", "-12", "4294967296", "12 13", "+7"}) {
    const std::string file = dir_.File("hub.pid", content);
    const std::string want = Sprintf("hub PID 檔內容無效；為避免停止錯誤行程，已保留 %s", file);
    EXPECT_EQ(StopManagedOne(env_, dir_.path(), "hub").message(), want) << Quote(content);
    EXPECT_EQ(ManagedProcessRunning(env_, dir_.path(), "hub").error().message(), want);
    ASSIGN_OR_FAIL(std::string kept, fs::ReadFile(file));
    EXPECT_EQ(kept, content);
  }
}

// Takes StopManagedOne through its stages in order, failing one at a time while the earlier ones
// pass: resolving the executable, stopping the process, listing the same executable, listing the
// node's ffmpeg children. The one file written here serves all the stages; if a stage removed it,
// the next call would find nothing to do and return no error.
TEST_F(StopManagedFakeTest, FailuresKeepThePidFile) {
  const std::string file = dir_.File("node.pid", "77\n");
  const Error lookup = NewError("no companion");
  env_.managed_executable = [&](std::string_view) -> Result<std::string> { return lookup; };
  EXPECT_EQ(StopManagedOne(env_, dir_.path(), "node").message(), "解析 node 受管執行檔：no companion");

  // Brings back a managed_executable that resolves, so the next call gets as far as stop_pid.
  env_ = UnusedEnvironment();
  const Error refused = NewError("PID 77 是 \"x\"，不是受管的 \"y\"");
  env_.stop_pid = [&](Pid pid, std::string_view exe) {
    EXPECT_EQ(pid, 77u);
    EXPECT_EQ(exe, FakePath("Apps", "lumenvale-node.exe"));
    return refused;
  };
  Error err = StopManagedOne(env_, dir_.path(), "node");
  EXPECT_EQ(err.message(), "停止 node：" + refused.message());
  // The "停止 node" prefix wraps the cause rather than replacing it, so callers can still tell which
  // error stopped them.
  EXPECT_TRUE(Is(err, refused));

  env_.stop_pid = [](Pid, std::string_view) { return Error(); };
  // Reached only because stop_pid now succeeds. The caller's own id is passed as the one to
  // exclude, so the process doing the stopping is never counted as a survivor.
  env_.managed_executable_pids = [](const std::vector<std::string>& exes, Pid exclude) -> Result<std::vector<Pid>> {
    EXPECT_THAT(exes, ElementsAre(FakePath("Apps", "lumenvale-node.exe")));
    EXPECT_EQ(exclude, OwnPid());
    return std::vector<Pid>{81, 82};
  };
  EXPECT_EQ(StopManagedOne(env_, dir_.path(), "node").message(),
            "node 主程序停止後仍有同包程序存活（PID [81 82]）；已保留 PID 檔");
  env_.managed_executable_pids = [](const std::vector<std::string>&, Pid) -> Result<std::vector<Pid>> {
    return NewError("snapshot failed");
  };
  EXPECT_EQ(StopManagedOne(env_, dir_.path(), "node").message(), "驗證 node 主程序：snapshot failed");

  // An empty list again, so that the stop gets past this check and on to the ffmpeg children. They
  // are looked up under the recorded id, 77, and by the ffmpeg path beside the node executable.
  env_.managed_executable_pids = UnusedEnvironment().managed_executable_pids;
  env_.managed_child_executable_pids = [](Pid parent, std::string_view exe) -> Result<std::vector<Pid>> {
    EXPECT_EQ(parent, 77u);
    EXPECT_EQ(exe, FakePath("Apps", "ffmpeg" + kExe));
    return std::vector<Pid>{90};
  };
  EXPECT_EQ(StopManagedOne(env_, dir_.path(), "node").message(),
            "Node 主程序停止後仍有其 ffmpeg 子程序存活（PID [90]）；已保留 PID 檔");
  env_.managed_child_executable_pids = [](Pid, std::string_view) -> Result<std::vector<Pid>> {
    return NewError("snapshot failed");
  };
  EXPECT_EQ(StopManagedOne(env_, dir_.path(), "node").message(), "驗證 Node ffmpeg 子程序：snapshot failed");

  ASSIGN_OR_FAIL(std::string kept, fs::ReadFile(file));
  EXPECT_EQ(kept, "77\n");
}

TEST_F(StopManagedFakeTest, AStoppedOrGoneProgramLosesItsRecord) {
  // The hub's children are not checked: only the node runs FFmpeg.
  env_.managed_child_executable_pids = [](Pid, std::string_view) -> Result<std::vector<Pid>> {
    ADD_FAILURE() << "children listed for the hub";
    return std::vector<Pid>();
  };
  // A successful stop with no survivors removes the record, so a later stop has nothing to do.
  dir_.File("hub.pid", "5\n");
  env_.stop_pid = [](Pid, std::string_view) { return Error(); };
  EXPECT_OK(StopManagedOne(env_, dir_.path(), "hub"));
  EXPECT_TRUE(Is(fs::Stat(PidFile("hub")).error(), fs::kErrNotExist));

  dir_.File("hub.pid", "6\n");
  // The gone error arrives wrapped, so it has to be recognised with Is; a plain comparison would
  // miss it, report a failure and keep a stale record.
  env_.stop_pid = [](Pid, std::string_view) { return Errorf("wrapped: %w", kErrManagedProcessGone); };
  EXPECT_OK(StopManagedOne(env_, dir_.path(), "hub"));
  EXPECT_TRUE(Is(fs::Stat(PidFile("hub")).error(), fs::kErrNotExist));
}

// StopManaged takes the ownership once around both stops. The inside flag is true just while the
// operation runs, so a stop outside it is caught, and owned shows that the wrapper was entered
// once rather than once per program.
TEST_F(StopManagedFakeTest, BothAreStoppedUnderTheOwnershipHubFirst) {
  std::vector<std::string> order;
  int owned = 0;
  bool inside = false;
  env_.with_managed_stop_ownership = [&](const std::function<Error()>& op) {
    ++owned;
    inside = true;
    Error err = op();
    inside = false;
    return err;
  };
  env_.stop_managed_one = [&](std::string_view data_dir, std::string_view name) {
    EXPECT_TRUE(inside);
    EXPECT_EQ(data_dir, dir_.path());
    order.emplace_back(name);
    // Each stop fails on purpose: a failure of the hub must not keep the node from being stopped,
    // and both errors come back, one per line.
    return Errorf("%s failed", name);
  };
  Error err = StopManaged(env_, dir_.path());
  EXPECT_EQ(err.message(), "hub failed\nnode failed");
  EXPECT_THAT(order, ElementsAre("hub", "node"));
  EXPECT_EQ(owned, 1);

  env_.stop_managed_one = [](std::string_view, std::string_view) { return Error(); };
  EXPECT_OK(StopManaged(env_, dir_.path()));
}

TEST(ManagedStopExecutablesTest, BesideTheLauncherInOrder) {
  const std::string launcher = FakePath("Apps", "lumenvale-desktop" + kExe);
  // The folder comes from the launcher's path alone, so none of these files has to exist. The list
  // runs node, hub, ffmpeg, which is not the order StopManaged stops in: hub first, then node.
  EXPECT_THAT(ManagedStopExecutables(launcher),
              ElementsAre(FakePath("Apps", "lumenvale-node" + kExe), FakePath("Apps", "lumenvale-hub" + kExe),
                          FakePath("Apps", "ffmpeg" + kExe)));
}

// Uses the default slots unchanged. Neither call gets as far as a process: the first finds no PID
// file, the second finds content that is not a number and names the file it keeps.
TEST(DefaultEnvironmentTest, KeepsEvidenceItCannotRead) {
  lv::testing::TempDir dir;
  const LauncherEnvironment env = DefaultLauncherEnvironment();
  EXPECT_OK(env.stop_managed_one(dir.path(), "hub"));
  const std::string pid = dir.File("hub.pid", "not a number\n");
  Error err = env.stop_managed_one(dir.path(), "hub");
  EXPECT_TRUE(err.message().ends_with("已保留 " + pid)) << err.message();
  EXPECT_OK(fs::Stat(pid));
}

TEST(RunWindowsCommandTest, ExitStatusOutputAndLimit) {
  const std::string sleeper = testing::SleeperProgram();
  // The time limit is generous, so this call and the next end by the program's own exit. What the
  // program printed and how it ended come back separately.
  auto [output, err] = RunWindowsCommandWithTimeout(std::chrono::seconds(20), sleeper, {"print", "hello"});
  EXPECT_OK(err);
  EXPECT_THAT(output, HasSubstr("hello"));
  EXPECT_THAT(output, HasSubstr("err hello"));

  std::tie(output, err) = RunWindowsCommandWithTimeout(std::chrono::seconds(20), sleeper, {"exit", "3"});
  // A nonzero exit is an error that carries the code, the same form the real taskkill's failures
  // take in the stop messages.
  EXPECT_EQ(err.message(), "exit status 3");

  // The sleeper would run for 60000 ms, so the limit of 300 ms is what ends the call. The message
  // names the program without its folder and gives the limit, and the error still matches
  // kErrDeadlineExceeded.
  std::tie(output, err) =
      RunWindowsCommandWithTimeout(std::chrono::milliseconds(300), sleeper, {"sleep", std::string(testing::kSleepMs)});
  EXPECT_EQ(err.message(), Sprintf("%s 超過 300ms 未完成：context deadline exceeded", path::Base(sleeper)));
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded));
}

// Real managed programs: the sleeper copied as lumenvale-node, lumenvale-hub
// and ffmpeg into "app" (the launcher's folder) and "other".
class ManagedRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log and the PID file both go into this folder, and a start fails when it is missing, as
    // ALogThatCannotBeOpenedStartsNothing shows.
    ASSERT_OK(fs::MkdirAll(data_, 0700));
    node_ = testing::CopySleeper(app_, "lumenvale-node");
    hub_ = testing::CopySleeper(app_, "lumenvale-hub");
    ffmpeg_ = testing::CopySleeper(app_, "ffmpeg");
    env_ = DefaultLauncherEnvironment();
    // Resolves to the same path that Start launches. If the two differed, each stop would refuse
    // the process as another program.
    env_.managed_executable = [this](std::string_view name) -> Result<std::string> {
      return path::Join({app_, "lumenvale-" + std::string(name) + kExe});
    };
    // Reads env_ at the time of the call, so slots a test replaces later also take effect when the
    // stop comes through StopManaged.
    env_.stop_managed_one = [this](std::string_view data_dir, std::string_view name) {
      return StopManagedOne(env_, data_dir, name);
    };
    if (lv::testing::UnderWine()) {
      // Replaces the default stop because the tree kill it relies on does not work under Wine;
      // TestSystem kills the tree member by member there.
      env_.stop_pid = [](Pid pid, std::string_view exe) { return StopPID(testing::TestSystem(), pid, exe); };
    }
  }

  // Starts `name` through StartManaged; its id, or 0 after a failure.
  Pid Start(std::string_view name, const std::vector<std::string>& args) {
    const std::string exe = path::Join({app_, "lumenvale-" + std::string(name) + kExe});
    Error err = StartManaged(env_, name, exe, args, data_);
    // An EXPECT and an explicit return, since the ASSERT macros cannot be used in a function that
    // returns a value. Callers check for 0 themselves.
    EXPECT_OK(err);
    if (err) return 0;
    // The id is taken from the PID file, so each test that starts a program this way also checks
    // that a readable record was written.
    Result<std::optional<Pid>> pid = ReadPidFile(PidFile(name));
    EXPECT_TRUE(pid.ok() && *pid) << pid.error().message();
    if (!pid.ok() || !*pid) return 0;
    // Adopted together with its executable, so a test that ends early leaves no sleeper behind,
    // and an id that has since passed to another program is not killed.
    own_.Adopt(**pid, exe);
    return **pid;
  }

  // The one ffmpeg child of `parent` running `ffmpeg`, once it shows.
  Pid WaitForChild(Pid parent, const std::string& ffmpeg) {
    std::vector<Pid> children;
    EXPECT_TRUE(testing::WaitUntil([&] {
      // The node starts its child on its own time, so a single listing could come too early. A
      // failed listing is ignored and tried again until the limit passes.
      Result<std::vector<Pid>> found = ManagedChildExecutablePIDs(RealProcessSystem(), parent, ffmpeg);
      if (found.ok()) children = *found;
      return children.size() == 1;
    })) << "no ffmpeg child of "
        << parent;
    if (children.size() != 1) return 0;
    own_.Adopt(children[0], ffmpeg);
    return children[0];
  }

  std::string PidFile(std::string_view name) const { return ManagedPidFile(data_, name); }
  bool HasPidFile(std::string_view name) const { return fs::Stat(PidFile(name)).ok(); }

  // Declared first and so destroyed last: the capture is still in place while the processes below
  // are killed and the folder is removed.
  LogCapture log_;
  lv::testing::TempDir dir_;
  // These paths are built from dir_ and must stay below it, because members are initialised in the
  // order of their declaration.
  const std::string app_ = dir_.Join("app");
  const std::string other_ = dir_.Join("other");
  const std::string data_ = dir_.Join("data");
  std::string node_, hub_, ffmpeg_;
  LauncherEnvironment env_;
  testing::OwnProcesses own_;  // last: its processes end before the folder goes
};

TEST_F(ManagedRealTest, StartsRecordsAndStopsTheWholeTree) {
  // With "parent" the sleeper starts the program named next, so the ffmpeg copy becomes a real
  // child of the node, as it would in use.
  const Pid pid = Start("node", {"parent", ffmpeg_, std::string(testing::kSleepMs)});
  ASSERT_NE(pid, 0u);
  ASSIGN_OR_FAIL(std::string content, fs::ReadFile(PidFile("node")));
  EXPECT_EQ(content, Sprintf("%d\n", pid));
  EXPECT_TRUE(lv::testing::IsOwnerOnly(PidFile("node")));
  EXPECT_TRUE(lv::testing::IsOwnerOnly(ManagedLogFile(data_, "node")));
  EXPECT_TRUE(log_.Contains(Sprintf("已啟動 node（PID %d）：%s parent %s %s", pid, node_, ffmpeg_, testing::kSleepMs)))
      << log_.text();

  const Pid child = WaitForChild(pid, ffmpeg_);
  ASSERT_NE(child, 0u);
  ASSIGN_OR_FAIL(bool running, ManagedProcessRunning(env_, data_, "node"));
  EXPECT_TRUE(running);
  // Lists by full path, so processes that run from elsewhere on the machine do not count. The hub
  // was not started, which leaves the node and its child.
  ASSIGN_OR_FAIL(std::vector<Pid> managed, ManagedExecutablePIDs(RealProcessSystem(), {node_, hub_, ffmpeg_}, 0));
  EXPECT_THAT(managed, ::testing::UnorderedElementsAre(pid, child));

  EXPECT_OK(StopManagedOne(env_, data_, "node"));
  EXPECT_FALSE(HasPidFile("node"));
  EXPECT_FALSE(testing::Runs(pid, node_));
  EXPECT_FALSE(testing::Runs(child, ffmpeg_));
  ASSIGN_OR_FAIL(running, ManagedProcessRunning(env_, data_, "node"));
  EXPECT_FALSE(running);
}

TEST_F(ManagedRealTest, AnEndedProgramStaysRecordedUntilItsStop) {
  // The hub ends before the node is started, so an end line for it has had time to appear when the
  // node's line is found. An exit with code 0 logs no such line; an exit with code 3 does.
  const Pid hub = Start("hub", {"exit", "0"});
  ASSERT_NE(hub, 0u);
  ASSERT_TRUE(testing::WaitUntil([&] { return !testing::Runs(hub, hub_); }));
  const Pid node = Start("node", {"exit", "3"});
  ASSERT_NE(node, 0u);
  EXPECT_TRUE(testing::WaitUntil([&] {
    return log_.Contains(Sprintf("node 行程結束（PID %d）：exit status 3", node));
  })) << log_.text();
  EXPECT_FALSE(log_.Contains("hub 行程結束")) << log_.text();
  EXPECT_TRUE(HasPidFile("hub"));
  EXPECT_TRUE(HasPidFile("node"));
  // The programs ended by themselves, yet their records stay until a stop confirms the end and
  // removes them.
  EXPECT_OK(StopManaged(env_, data_));
  EXPECT_FALSE(HasPidFile("hub"));
  EXPECT_FALSE(HasPidFile("node"));
}

TEST_F(ManagedRealTest, OutputGoesToTheLogAndAStartReplacesTheRecord) {
  // A record left from an earlier run. Start reads the file back, so if StartManaged had not
  // replaced it, pid would be 999999 and the log line below would not match.
  ASSERT_OK(fs::WriteFile(PidFile("node"), "999999\n"));
  const Pid pid = Start("node", {"print", "two words"});
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(log_.Contains(Sprintf("已啟動 node（PID %d）：%s print two words", pid, node_)));
  std::string written;
  EXPECT_TRUE(testing::WaitUntil([&] {
    // The output reaches the file while the program runs, not when StartManaged returns, so the
    // file is read again until both lines are there.
    written = fs::ReadFile(ManagedLogFile(data_, "node")).value_or("");
    return written.find("err two words") != std::string::npos && written.find("two words\n") != std::string::npos;
  })) << written;
  // The working folder is the data folder.
  EXPECT_OK(StopManagedOne(env_, data_, "node"));
}

TEST_F(ManagedRealTest, ALogThatCannotBeOpenedStartsNothing) {
  const std::string missing = dir_.Join("missing/data");
  // The log is opened before the program is started, so a failure there must leave neither a PID
  // file nor a process. The listing below covers just this test's own copy of the node.
  Error err = StartManaged(env_, "node", node_, {"sleep", std::string(testing::kSleepMs)}, missing);
  EXPECT_TRUE(err);
  EXPECT_TRUE(Is(fs::Stat(ManagedPidFile(missing, "node")).error(), fs::kErrNotExist));
  ASSIGN_OR_FAIL(std::vector<Pid> nodes, ManagedExecutablePIDs(RealProcessSystem(), {node_}, 0));
  EXPECT_THAT(nodes, IsEmpty());
}

TEST_F(ManagedRealTest, AFailedPidWriteStopsTheChildAgain) {
  std::atomic<Pid> written{0};
  // Stands in for a disk that fills up in the middle of the write, after saving the whole id for
  // the checks. For the id 4321 the file would hold just "4", which names some other process, so
  // the record must go once the new child is confirmed stopped.
  env_.write_pid_file = [&](std::string_view path, std::string_view content) {
    written = static_cast<Pid>(std::stoul(std::string(content)));
    EXPECT_OK(fs::WriteFile(path, content.substr(0, 1)));  // half written
    return NewError("disk full");
  };
  Error err = StartManaged(env_, "hub", hub_, {"sleep", std::string(testing::kSleepMs)}, data_);
  // Adopted by hand from the captured id, because StartManaged failed and the file does not hold
  // the whole number.
  own_.Adopt(written, hub_);
  EXPECT_THAT(err.message(), StartsWith("無法寫入 hub PID：disk full"));
  EXPECT_EQ(err.message(), "無法寫入 hub PID：disk full");
  EXPECT_FALSE(HasPidFile("hub"));
  EXPECT_FALSE(testing::Runs(written, hub_));

  // A stop that cannot be confirmed keeps the half-written record.
  const Error refused = NewError("cannot confirm");
  // Now the stop fails as well. The child may still be running, so the damaged record stays as a
  // trace of it and both errors are returned, the write error first.
  env_.stop_pid = [&](Pid, std::string_view) { return refused; };
  err = StartManaged(env_, "hub", hub_, {"sleep", std::string(testing::kSleepMs)}, data_);
  own_.Adopt(written, hub_);
  EXPECT_EQ(err.message(), "無法寫入 hub PID：disk full\ncannot confirm");
  EXPECT_TRUE(HasPidFile("hub"));
  EXPECT_TRUE(testing::Runs(written, hub_));
}

TEST_F(ManagedRealTest, APidFileOfAnotherProgramIsKept) {
  // The same file name in another folder: what decides is the whole path, not the name of the
  // program.
  const std::string stranger = testing::CopySleeper(other_, "lumenvale-node");
  const Pid foreign = own_.Start(stranger, {"sleep", std::string(testing::kSleepMs)});
  ASSERT_NE(foreign, 0u);
  // The second round records the test program's own id, so a stop that skipped the identity check
  // would end the test itself.
  for (Pid pid : {foreign, OwnPid()}) {
    ASSERT_OK(fs::WriteFile(PidFile("node"), Sprintf("%d\n", pid)));
    ASSIGN_OR_FAIL(std::string image, sys::ExecutablePath());
    const std::string expected_image = pid == foreign ? stranger : image;
    Error err = StopManagedOne(env_, data_, "node");
    EXPECT_EQ(err.message(), Sprintf("停止 node：PID %d 是 %q，不是受管的 %q", pid,
                                     CanonicalWindowsExecutable(expected_image), CanonicalWindowsExecutable(node_)));
    ASSIGN_OR_FAIL(std::string kept, fs::ReadFile(PidFile("node")));
    EXPECT_EQ(kept, Sprintf("%d\n", pid));
  }
  EXPECT_TRUE(testing::Runs(foreign, stranger));
  // The recorded id, by now the test's own, is alive, but "running" means running the managed
  // executable, so the answer is false.
  ASSIGN_OR_FAIL(bool running, ManagedProcessRunning(env_, data_, "node"));
  EXPECT_FALSE(running);
}

TEST_F(ManagedRealTest, AnEndedIdIsAStaleRecord) {
  const Pid ended = own_.Start(node_, {"exit", "0"});
  ASSERT_NE(ended, 0u);
  // Waits until the process has ended before its id is recorded; otherwise the stop could meet it
  // while it still runs.
  ASSERT_OK(own_.Find(ended)->Wait());
  ASSERT_OK(fs::WriteFile(PidFile("node"), Sprintf("%d\n", ended)));
  // Gone, or (where the test still holds the ended process open) found
  // ended after the kill.
  Error err = StopPID(testing::TestSystem(), ended, node_);
  // Both answers are right, and StopManagedOne treats them alike: it goes on to its checks for
  // survivors and then removes the record.
  EXPECT_TRUE(!err || Is(err, kErrManagedProcessGone)) << err.message();
  EXPECT_OK(StopManagedOne(env_, data_, "node"));
  EXPECT_FALSE(HasPidFile("node"));
}

// A program stopped while it exits by itself is gone, never a live
// process that cannot be identified: Linux drops the image a moment before
// the process counts as ended, a long moment for a big process.
TEST_F(ManagedRealTest, AProgramOnItsWayOutIsStoppedOrGone) {
  // Repeated because a single stop may land before or after the narrow moment of exit; each round
  // is another chance to hit it.
  const int rounds = lv::testing::UnderWine() ? 2 : 12;
  for (int i = 0; i < rounds; ++i) {
    const Pid pid = Start("node", {"print", Sprintf("round %d", i)});
    ASSERT_NE(pid, 0u);
    // Its last words are written: it is on its way out.
    ASSERT_TRUE(testing::WaitUntil([&] {
      // The round number keeps a line from an earlier round from matching: when round 3 looks for
      // "err round 3", the log holds at most rounds 0 to 2 besides its own.
      return fs::ReadFile(ManagedLogFile(data_, "node")).value_or("").find(Sprintf("err round %d", i)) !=
             std::string::npos;
    }));
    EXPECT_OK(StopManagedOne(env_, data_, "node"));
  }
}

TEST_F(ManagedRealTest, ASecondCopyFromTheSameFolderKeepsTheRecord) {
  const Pid recorded = Start("hub", {"sleep", std::string(testing::kSleepMs)});
  ASSERT_NE(recorded, 0u);
  // Started directly, so no PID file names it. The stop ends just the recorded process, then finds
  // this copy by its path, reports it and leaves it running.
  const Pid unknown = own_.Start(hub_, {"sleep", std::string(testing::kSleepMs)});
  ASSERT_NE(unknown, 0u);
  Error err = StopManagedOne(env_, data_, "hub");
  EXPECT_EQ(err.message(), Sprintf("hub 主程序停止後仍有同包程序存活（PID [%d]）；已保留 PID 檔", unknown));
  EXPECT_TRUE(HasPidFile("hub"));
  EXPECT_FALSE(testing::Runs(recorded, hub_));
  EXPECT_TRUE(testing::Runs(unknown, hub_));
}

// The real taskkill under Wine, which refuses /T ("Unknown or invalid
// command line option") and kills nothing: the stop fails with its words,
// the tree runs on and the record stays.
TEST_F(ManagedRealTest, WinesTaskkillRefusesTheTreeAndNothingIsLost) {
  if (!lv::testing::UnderWine()) GTEST_SKIP() << "taskkill /T works on Windows, and Linux kills trees itself";
  const Pid pid = Start("node", {"parent", ffmpeg_, std::string(testing::kSleepMs)});
  ASSERT_NE(pid, 0u);
  const Pid child = WaitForChild(pid, ffmpeg_);
  ASSERT_NE(child, 0u);
  // SetUp replaced this slot under Wine; the default one is put back so that the stop runs the
  // real taskkill with /T.
  env_.stop_pid = DefaultLauncherEnvironment().stop_pid;
  Error err = StopManagedOne(env_, data_, "node");
  EXPECT_THAT(err.message(), StartsWith("停止 node：exit status 1："));
  EXPECT_THAT(err.message(), HasSubstr("taskkill"));
  EXPECT_TRUE(HasPidFile("node"));
  EXPECT_TRUE(testing::Runs(pid, node_));
  EXPECT_TRUE(testing::Runs(child, ffmpeg_));
}

// An FFmpeg child left behind by a kill of the node alone: neither a kill
// that reports failure nor a later stop that finds the node gone may drop
// the record while the child runs. Windows keeps a child's recorded parent
// after the parent ends; Linux hands the orphan to another parent, which is
// why its tree kill takes the whole tree down before it reports.
TEST_F(ManagedRealTest, AnFFmpegChildOutlivingTheNodeKeepsTheRecord) {
  if (path::kNative != path::Rules::kWindows) GTEST_SKIP() << "an orphan is not its parent's child on Linux";
  const Pid pid = Start("node", {"parent", ffmpeg_, std::string(testing::kSleepMs)});
  ASSERT_NE(pid, 0u);
  const Pid child = WaitForChild(pid, ffmpeg_);
  ASSERT_NE(child, 0u);

  const testing::KillOverride root_only([](const ProcessHandle& handle, Pid target) {
    // Kills the node alone and waits for its end before reporting failure, so when StopPID checks
    // what is left, the child is the one thing that can stand against the stop.
    TreeKillOutcome done = testing::TaskkillOne(target);
    EXPECT_OK(done.error);
    EXPECT_EQ(handle.Wait(std::chrono::seconds(10)).result, kWaitObject0);
    return TreeKillOutcome{"ERROR: The process could not be terminated.\r\n", NewError("exit status 128")};
  });
  // The slot holds a reference to the local root_only, so it must not be called once this test
  // body has ended.
  env_.stop_pid = [&](Pid target, std::string_view exe) { return StopPID(root_only, target, exe); };
  EXPECT_EQ(StopManagedOne(env_, data_, "node").message(),
            Sprintf("停止 node：exit status 128：ERROR: The process could not be terminated.；"
                    "受管 ffmpeg 子程序仍存活（PID [%d]）",
                    child));
  EXPECT_TRUE(HasPidFile("node"));
  EXPECT_FALSE(testing::Runs(pid, node_));
  EXPECT_TRUE(testing::Runs(child, ffmpeg_));

  // Once nobody holds the node open, a stop finds it gone, and the child
  // still keeps the record.
  EXPECT_TRUE(
      testing::WaitUntil([&] { return !RealProcessSystem().Open(pid, kProcessQueryLimitedInformation).found; }));
  // The id no longer opens, so StopPID answers that the process is gone. That alone does not clear
  // the record: the children are still looked up under the old id, and the surviving one keeps the
  // file.
  env_.stop_pid = [](Pid target, std::string_view exe) { return StopPID(RealProcessSystem(), target, exe); };
  EXPECT_EQ(StopManagedOne(env_, data_, "node").message(),
            Sprintf("Node 主程序停止後仍有其 ffmpeg 子程序存活（PID [%d]）；已保留 PID 檔", child));
  EXPECT_TRUE(HasPidFile("node"));

  // With the child gone nothing is left under the recorded id, and the same stop that failed a
  // moment ago now removes the record.
  testing::KillIfRuns(child, ffmpeg_);
  EXPECT_OK(StopManagedOne(env_, data_, "node"));
  EXPECT_FALSE(HasPidFile("node"));
}

// A tree kill that reports failure is checked against what is left.
TEST_F(ManagedRealTest, AFailedTreeKillIsReconciledOnlyWhenAllIsGone) {
  const Pid pid = Start("node", {"parent", ffmpeg_, std::string(testing::kSleepMs)});
  ASSERT_NE(pid, 0u);
  const Pid child = WaitForChild(pid, ffmpeg_);
  ASSERT_NE(child, 0u);

  // Fails and has done nothing: the stop fails, everything stays.
  const testing::KillOverride refuses([](const ProcessHandle&, Pid) {
    return TreeKillOutcome{"ERROR: access denied\n", NewError("exit status 1")};
  });
  // A failed kill leads StopPID to the reconciling step, where the wait still times out, so the
  // taskkill error is returned with its output and the children do not come into it.
  env_.stop_pid = [&](Pid target, std::string_view exe) { return StopPID(refuses, target, exe); };
  EXPECT_EQ(StopManagedOne(env_, data_, "node").message(), "停止 node：exit status 1：ERROR: access denied");
  EXPECT_TRUE(HasPidFile("node"));
  EXPECT_TRUE(testing::Runs(pid, node_));
  EXPECT_TRUE(testing::Runs(child, ffmpeg_));

  // Did its work but says it failed (as taskkill does when a process of
  // the tree ends before it): reconciled, and logged.
  const testing::KillOverride complains([&](const ProcessHandle& handle, Pid target) {
    // The child goes first, then the rest of the tree is really killed, and failure is reported
    // all the same. StopPID then finds the node ended and no ffmpeg child, so it drops the error,
    // logs the line checked below and lets the record go.
    testing::KillIfRuns(child, ffmpeg_);
    TreeKillOutcome done = testing::TestSystem().KillTree(handle, target);
    EXPECT_OK(done.error);
    return TreeKillOutcome{"ERROR: not found\n", NewError("exit status 128")};
  });
  env_.stop_pid = [&](Pid target, std::string_view exe) { return StopPID(complains, target, exe); };
  EXPECT_OK(StopManagedOne(env_, data_, "node"));
  EXPECT_TRUE(log_.Contains(Sprintf("taskkill /T 回傳非零，但 PID %d 與其受管 ffmpeg 子程序皆已確認停止", pid)));
  EXPECT_FALSE(HasPidFile("node"));
  EXPECT_FALSE(testing::Runs(child, ffmpeg_));
}

}  // namespace
}  // namespace lv::desktop
