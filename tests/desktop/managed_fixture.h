// What the process-identity and managed-program tests share: a fake
// ProcessSystem for the decision rules, the sleeper helper program copied
// under the managed programs' names for the real-process cases, and a
// capture of the log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/process_identity.h"
#include "platform/process.h"
#include "support/support.h"

namespace lv::desktop::testing {

// A folder for fake paths: "C:\Apps" on Windows, "/apps" elsewhere.
std::string FakeDir(std::string_view name);
// `file` in FakeDir(dir).
std::string FakePath(std::string_view dir, std::string_view file);

// One process of the fake system.
struct FakeProcess {
  Pid pid = 0;
  Pid parent = 0;
  std::string name;  // as the snapshot lists it
  bool listed = true;
  bool opens = true;  // false: Open finds no handle (open_error says why)
  Error open_error;
  std::string image;
  Error query_error;
  // The answers of successive waits; the last one repeats.
  std::vector<WaitOutcome> waits = {{kWaitTimeout, Error()}};
};

// A process that exists but refuses to be opened (access denied unless
// `error` says otherwise), one that is gone by the time it is opened, and
// one whose image cannot be read while a wait on it answers `wait`.
FakeProcess Denied(Pid pid, std::string name, Pid parent = 0, Error error = Error());
FakeProcess Vanished(Pid pid, std::string name);
FakeProcess Unreadable(Pid pid, std::string name, WaitOutcome wait, Pid parent = 0, Error query_error = Error());

class FakeProcessSystem : public ProcessSystem {
 public:
  struct Shared;

  FakeProcess& Add(FakeProcess process);
  // A running process with a readable image and a file name taken from it.
  FakeProcess& AddRunning(Pid pid, std::string image, Pid parent = 0);

  OpenedProcess Open(Pid pid, uint32_t access) const override;
  Result<std::vector<ProcessEntry>> Snapshot() const override;
  TreeKillOutcome KillTree(const ProcessHandle& handle, Pid pid) const override;

  Error snapshot_error;
  // What a tree kill answers (success by default).
  std::function<TreeKillOutcome(Pid)> kill_tree;

  std::vector<Pid> Killed() const;
  std::vector<uint32_t> OpenAccesses() const;

 private:
  std::vector<std::shared_ptr<Shared>> processes_;
  mutable std::mutex mu_;
  mutable std::vector<Pid> killed_;
  mutable std::vector<uint32_t> open_access_;
};

// The real system with a tree kill of the test's choosing.
class KillOverride : public ProcessSystem {
 public:
  explicit KillOverride(std::function<TreeKillOutcome(const ProcessHandle&, Pid)> kill) : kill_(std::move(kill)) {}
  OpenedProcess Open(Pid pid, uint32_t access) const override { return RealProcessSystem().Open(pid, access); }
  Result<std::vector<ProcessEntry>> Snapshot() const override { return RealProcessSystem().Snapshot(); }
  TreeKillOutcome KillTree(const ProcessHandle& handle, Pid pid) const override { return kill_(handle, pid); }

 private:
  std::function<TreeKillOutcome(const ProcessHandle&, Pid)> kill_;
};

// The real system, except under Wine, whose taskkill refuses /T: there the
// tree is killed member by member, children first, with taskkill /F, so
// that the rest of a stop still meets real processes.
const ProcessSystem& TestSystem();

// taskkill /PID `pid` /F: that one process, not its tree (Windows only).
TreeKillOutcome TaskkillOne(Pid pid);

// The sleeper helper built beside the test program.
std::string SleeperProgram();
// Copies the sleeper to `dir`/`base` + the executable suffix; the new path.
std::string CopySleeper(const std::string& dir, std::string_view base);

// Copies the built program `name` ("lumenvale-hub") into `dir`, as the
// installer lays the programs out side by side; the new path.
std::string CopyBuiltProgram(const std::string& dir, std::string_view name);

// How long a sleeper sleeps unless killed: far beyond any test, short
// enough that a crashed test leaves nothing for long.
inline constexpr std::string_view kSleepMs = "60000";

// Polls `done` until it holds or `limit` passes; whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Processes the test started itself, killed and waited for when it ends:
// the ones it started directly, and the ones its processes or the code
// under test started for it (adopted), each killed only while it still
// runs the executable it was adopted with.
class OwnProcesses {
 public:
  OwnProcesses() = default;
  OwnProcesses(const OwnProcesses&) = delete;
  OwnProcesses& operator=(const OwnProcesses&) = delete;
  ~OwnProcesses();
  // Starts `program` with `args`; fails the test on error (pid 0 then).
  Pid Start(const std::string& program, std::vector<std::string> args);
  proc::Process* Find(Pid pid);
  void Adopt(Pid pid, std::string executable);

 private:
  std::vector<proc::Process> processes_;
  std::vector<std::pair<Pid, std::string>> adopted_;
};

// Kills the tree of `pid` and waits for it, if it still runs `executable`.
void KillIfRuns(Pid pid, const std::string& executable);

// Whether `pid` still runs `executable`.
bool Runs(Pid pid, const std::string& executable);

// Everything logged while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool Contains(std::string_view part) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace lv::desktop::testing
