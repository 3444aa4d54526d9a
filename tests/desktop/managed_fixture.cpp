/*
 * Backs process tests with two kinds of process: scripted records held in memory and real sleeper
 * programs started on the machine. Tests add records to FakeProcessSystem, and code under test
 * reaches them through Open, Snapshot and KillTree, which also log what was asked. Handles from
 * Open share their record with the system, so scripted wait outcomes advance across handles. For
 * real processes, OwnProcesses tracks what a test started or adopted and ends it on destruction,
 * using a kill that works one process at a time under Wine. LogCapture collects log lines for the
 * lifetime of the object.
 */
#include "desktop/managed_fixture.h"

#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "platform/syserror.h"

namespace lv::desktop::testing {

// Absolute under the native path rules: "app" becomes C:\app on Windows and /app elsewhere.
std::string FakeDir(std::string_view name) {
  if (path::kNative == path::Rules::kWindows) return path::Join({"C:\\", name});
  return path::Join({"/", name});
}

std::string FakePath(std::string_view dir, std::string_view file) { return path::Join({FakeDir(dir), file}); }

// Listed but refusing to open: Open returns the error and no handle. Without an explicit error it
// gets a system error with code 5 naming the pid.
FakeProcess Denied(Pid pid, std::string name, Pid parent, Error error) {
  FakeProcess process;
  process.pid = pid;
  process.parent = parent;
  process.name = std::move(name);
  process.opens = false;
  process.open_error = error ? error : sys::CodeError("OpenProcess", Sprintf("PID %d", pid), 5);
  return process;
}

// Unlike Denied, open_error keeps its default, and Open passes that on without a handle.
FakeProcess Vanished(Pid pid, std::string name) {
  FakeProcess process;
  process.pid = pid;
  process.name = std::move(name);
  process.opens = false;
  return process;
}

// Opening succeeds and yields a handle, but the image comes back empty together with the query
// error. The single wait outcome is repeated for each Wait.
FakeProcess Unreadable(Pid pid, std::string name, WaitOutcome wait, Pid parent, Error query_error) {
  FakeProcess process;
  process.pid = pid;
  process.parent = parent;
  process.name = std::move(name);
  process.query_error = query_error ? query_error : NewError("no image");
  process.waits = {std::move(wait)};
  return process;
}

// Shared between the system and its open handles, so the position in the wait script belongs to
// the process, not to one handle.
struct FakeProcessSystem::Shared {
  FakeProcess process;
  size_t next_wait = 0;
};

namespace {

// Keeps the record alive through shared ownership but only borrows the system's mutex, so Wait
// must not be called after the system is gone.
class FakeHandle final : public ProcessHandle {
 public:
  FakeHandle(std::shared_ptr<FakeProcessSystem::Shared> shared, std::mutex& mu) : shared_(std::move(shared)), mu_(mu) {}
  WaitOutcome Wait(std::chrono::milliseconds) const override;

 private:
  std::shared_ptr<FakeProcessSystem::Shared> shared_;
  std::mutex& mu_;
};

}  // namespace

// The reference points into a separately allocated record, so it stays valid when more processes
// are added and lets a test change the process later.
FakeProcess& FakeProcessSystem::Add(FakeProcess process) {
  processes_.push_back(std::make_shared<Shared>(Shared{std::move(process), 0}));
  return processes_.back()->process;
}

FakeProcess& FakeProcessSystem::AddRunning(Pid pid, std::string image, Pid parent) {
  FakeProcess process;
  process.pid = pid;
  process.parent = parent;
  // The name must be taken before the next line moves image away.
  process.name = path::Base(image);
  process.image = std::move(image);
  return Add(std::move(process));
}

// Logs the requested access even when no record has the pid. With duplicate pids the first one
// added wins.
OpenedProcess FakeProcessSystem::Open(Pid pid, uint32_t access) const {
  {
    std::lock_guard lock(mu_);
    open_access_.push_back(access);
  }
  OpenedProcess opened;
  for (const auto& shared : processes_) {
    const FakeProcess& process = shared->process;
    if (process.pid != pid) continue;
    if (!process.opens) {
      opened.error = process.open_error;
      return opened;
    }
    opened.found = true;
    opened.image = process.query_error ? std::string() : process.image;
    opened.error = process.query_error;
    opened.handle = std::make_unique<FakeHandle>(shared, mu_);
    return opened;
  }
  return opened;
}

// Ignores the timeout and returns at once. The script needs at least one outcome, and its last one
// repeats: with two outcomes, successive calls return entries 0, 1, 1, 1.
WaitOutcome FakeHandle::Wait(std::chrono::milliseconds) const {
  std::lock_guard lock(mu_);
  const std::vector<WaitOutcome>& waits = shared_->process.waits;
  const size_t i = std::min(shared_->next_wait, waits.size() - 1);
  ++shared_->next_wait;
  return waits[i];
}

Result<std::vector<ProcessEntry>> FakeProcessSystem::Snapshot() const {
  if (snapshot_error) return snapshot_error;
  std::vector<ProcessEntry> entries;
  for (const auto& shared : processes_) {
    if (shared->process.listed) entries.push_back({shared->process.pid, shared->process.parent, shared->process.name});
  }
  return entries;
}

// The pid is recorded first and the lock released before kill_tree runs, so that callback can call
// Killed or Wait without deadlocking on the same mutex.
TreeKillOutcome FakeProcessSystem::KillTree(const ProcessHandle&, Pid pid) const {
  {
    std::lock_guard lock(mu_);
    killed_.push_back(pid);
  }
  return kill_tree ? kill_tree(pid) : TreeKillOutcome{};
}

std::vector<Pid> FakeProcessSystem::Killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

std::vector<uint32_t> FakeProcessSystem::OpenAccesses() const {
  std::lock_guard lock(mu_);
  return open_access_;
}

namespace {

// Builds the tree from one snapshot, then kills from the back so that children go before parents.
// If 10 has children 20 and 30, and 20 has child 40, the tree is 10, 20, 30, 40 and the kills run
// 40, 30, 20, 10.
TreeKillOutcome MemberByMemberKill(Pid pid) {
  std::vector<Pid> tree = {pid};
  Result<std::vector<ProcessEntry>> entries = RealProcessSystem().Snapshot();
  // Without a snapshot nothing is killed, not even the root.
  if (!entries.ok()) return {{}, entries.error()};
  // The list grows while it is walked, so this indexes instead of holding iterators that push_back
  // would invalidate.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const ProcessEntry& entry : *entries) {
      // The second test keeps an entry that is its own parent from being appended forever.
      if (entry.parent == tree[i] && entry.pid != tree[i]) tree.push_back(entry.pid);
    }
  }
  TreeKillOutcome outcome;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    TreeKillOutcome one = TaskkillOne(*it);
    outcome.output += one.output;
    // Only the first error is kept, but the remaining members are still killed.
    if (one.error && !outcome.error) outcome.error = one.error;
  }
  return outcome;
}

}  // namespace

// Passes no /T, so taskkill ends this one process and leaves its children running.
TreeKillOutcome TaskkillOne(Pid pid) {
  const std::string taskkill =
      path::Join({sys::GetEnv("SystemRoot").value_or("C:\\windows"), "System32", "taskkill.exe"});
  auto [output, err] =
      RunWindowsCommandWithTimeout(std::chrono::seconds(10), taskkill, {"/PID", std::to_string(pid), "/F"});
  return {std::move(output), std::move(err)};
}

const ProcessSystem& TestSystem() {
  if (!lv::testing::UnderWine()) return RealProcessSystem();
  // Deliberately not deleted, so the reference stays usable until the program exits.
  static const KillOverride* system =
      new KillOverride([](const ProcessHandle&, Pid pid) { return MemberByMemberKill(pid); });
  return *system;
}

std::string SleeperProgram() {
  return path::Join({lv::testing::TestProgramDir(), "lv_desktop_sleeper" + std::string(sys::kExeSuffix)});
}

// An existing copy is overwritten. On failure the test is marked failed but continues, and the
// target path is returned regardless.
std::string CopySleeper(const std::string& dir, std::string_view base) {
  const std::string target = path::Join({dir, std::string(base) + std::string(sys::kExeSuffix)});
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir), ec);
  std::filesystem::copy_file(std::filesystem::path(SleeperProgram()), std::filesystem::path(target),
                             std::filesystem::copy_options::overwrite_existing, ec);
  // Reports the copy's result only: copy_file resets ec, so a folder that could not be created
  // shows up here as a failed copy.
  EXPECT_FALSE(ec) << "copying the sleeper to " << target << ": " << ec.message();
  return target;
}

std::string CopyBuiltProgram(const std::string& dir, std::string_view name) {
  const std::string file = std::string(name) + std::string(sys::kExeSuffix);
  // Looks two levels above the test programs: "tool" resolves to cmd/tool/tool plus the platform's
  // executable suffix.
  const std::string built = path::Join({lv::testing::TestProgramDir(), "..", "..", "cmd", std::string(name), file});
  const std::string target = path::Join({dir, file});
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir), ec);
  std::filesystem::copy_file(std::filesystem::path(built), std::filesystem::path(target),
                             std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "copying " << built << ": " << ec.message();
  return target;
}

// Checks the condition before the clock, so even a zero limit gets one try and a success during
// the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The image is compared as well as the pid, since a pid may have been reused by an unrelated
// process. A process whose image cannot be read is left alone.
void KillIfRuns(Pid pid, const std::string& executable) {
  const ProcessSystem& system = TestSystem();
  OpenedProcess opened = system.Open(pid, kSynchronize | kProcessQueryLimitedInformation);
  if (!opened.found || opened.error) return;
  if (CanonicalWindowsExecutable(opened.image) != CanonicalWindowsExecutable(executable)) return;
  (void)system.KillTree(*opened.handle, pid);
  (void)opened.handle->Wait(std::chrono::seconds(10));
}

OwnProcesses::~OwnProcesses() {
  // Children before their parents: Wine's taskkill takes no tree down.
  for (auto it = adopted_.rbegin(); it != adopted_.rend(); ++it) KillIfRuns(it->first, it->second);
  // Windows keeps an ended process, and the folders it used, while anybody
  // holds it open (an exit watcher does, briefly).
  for (const auto& entry : adopted_) {
    const Pid pid = entry.first;
    const std::string& executable = entry.second;
    WaitUntil([&] {
      // The handle is dropped at the end of each poll; keeping it would itself hold the ended
      // process open.
      OpenedProcess opened = RealProcessSystem().Open(pid, kProcessQueryLimitedInformation);
      return !opened.found || opened.error ||
             CanonicalWindowsExecutable(opened.image) != CanonicalWindowsExecutable(executable);
    });
  }
  // Waiting after the kill collects each started process before its object is destroyed.
  for (proc::Process& process : processes_) {
    (void)process.Kill();
    (void)process.Wait();
  }
}

// Returns 0 and records a test failure when the program cannot start. Otherwise the process is
// kept here, and the destructor ends it.
Pid OwnProcesses::Start(const std::string& program, std::vector<std::string> args) {
  proc::Command command;
  command.program = program;
  command.args = std::move(args);
  command.hide_window = true;
  command.creation_flags = proc::kCreateNoWindow;
  Result<proc::Process> started = proc::Process::Start(command);
  EXPECT_TRUE(started.ok()) << started.error().message();
  if (!started.ok()) return 0;
  processes_.push_back(std::move(*started));
  return static_cast<Pid>(processes_.back().pid());
}

// Knows only processes from Start; an adopted pid gives null.
proc::Process* OwnProcesses::Find(Pid pid) {
  for (proc::Process& process : processes_) {
    if (static_cast<Pid>(process.pid()) == pid) return &process;
  }
  return nullptr;
}

// Adopt a parent before its children, because the destructor kills in reverse order of adoption.
void OwnProcesses::Adopt(Pid pid, std::string executable) { adopted_.emplace_back(pid, std::move(executable)); }

bool Runs(Pid pid, const std::string& executable) { return ManagedPIDMatches(RealProcessSystem(), pid, executable); }

// The sink captures this object and may be called from several threads, hence the lock. Lines are
// joined exactly as they arrive, with no separator added.
LogCapture::LogCapture() {
  log::Configure(log::DesktopStyle(), [this](std::string_view line) {
    std::lock_guard lock(mu_);
    text_ += line;
  });
}

// Detaches the sink before the members it writes to are destroyed. Logging returns to the plain
// desktop style, not to whatever was configured earlier.
LogCapture::~LogCapture() { log::Configure(log::DesktopStyle()); }

std::string LogCapture::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

bool LogCapture::Contains(std::string_view part) const { return text().find(part) != std::string::npos; }

}  // namespace lv::desktop::testing
