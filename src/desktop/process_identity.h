// Process identity: the one rule on which the launcher decides to stop a
// process, to count one as still running, or to trust a PID file. A
// process is the one meant when its id is alive and the full path of its
// executable image equals the expected executable (the exact-path rule);
// the same id running anything else is somebody else's process.
//
// The operating system is reached through ProcessSystem, a small set of
// facts (open a process and read its image, wait on it, list all
// processes, take a tree down) with one implementation per platform. The
// rules above it are written once, in Windows' terms (its wait results and
// access masks), and the POSIX implementation answers in those terms, so
// that the same classification runs on both and can be tested natively
// with a fake.
//
// Every operation here is stateless and may run on any thread at the same
// time. Every handle opened is closed before an operation returns, except
// the one that ProcessSystem::Open hands to its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/environment.h"
#include "platform/path.h"

namespace lv::desktop {

// Windows values the rules are stated in (the POSIX side answers with them
// too).
inline constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr uint32_t kSynchronize = 0x100000;
inline constexpr int64_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kWaitObject0 = 0;    // the process has ended
inline constexpr uint32_t kWaitTimeout = 258;  // the process still runs
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// What a wait on a process handle answered: the wait result and, when the
// wait itself failed, the thread's last error (which may carry code 0, and
// then counts as no error).
struct WaitOutcome {
  uint32_t result = kWaitFailed;
  Error error;
};

// An opened process. Holding it keeps the process' id from being handed to
// another process (on Linux it is a pidfd, which names the process, not the
// number), so that what was identified is what is waited on and killed.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Waits up to `limit` for the process to end (zero: just asks).
  virtual WaitOutcome Wait(std::chrono::milliseconds limit) const = 0;
};

// The answer of ProcessSystem::Open:
//   no such process          no handle, found false, no error
//   could not be opened      no handle, found false, the failure
//   opened, image unreadable a handle,  found true,  the query failure
//   opened, image read       a handle,  found true,  image = the path
struct OpenedProcess {
  std::unique_ptr<ProcessHandle> handle;
  std::string image;
  bool found = false;
  Error error;
};

// One process of a snapshot of all processes.
struct ProcessEntry {
  Pid pid = 0;
  Pid parent = 0;
  // The executable's file name as the system lists it, not lower-cased.
  std::string name;
};

// What a tree kill printed, and why it failed (none when it succeeded).
struct TreeKillOutcome {
  std::string output;
  Error error;
};

class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;
  // Opens `pid` with `access` (a Windows access mask; POSIX ignores it) and
  // reads its image path.
  virtual OpenedProcess Open(Pid pid, uint32_t access) const = 0;
  // All processes, in the system's order. A failure of the listing is
  // returned unchanged.
  virtual Result<std::vector<ProcessEntry>> Snapshot() const = 0;
  // Terminates the process held by `handle` (whose id is `pid`) together
  // with its descendants, within a bounded time. On Windows this is
  // taskkill.exe, which may fail even though it did its work.
  virtual TreeKillOutcome KillTree(const ProcessHandle& handle, Pid pid) const = 0;
};

// The running system's facts.
const ProcessSystem& RealProcessSystem();

// The id of this process (the launcher itself, never counted as a copy of
// a managed program).
Pid OwnPid();

// The canonical form of an executable path: on Windows rules a leading
// \\?\ is dropped, the path is cleaned lexically and its case folded as
// Windows folds file names (ordinal, every letter, not only ASCII; plain
// ASCII comes out lower-cased). On POSIX rules the case is kept,
// since its file systems tell "Node" from "node". Two paths name the same
// executable exactly when their canonical forms are equal.
std::string CanonicalWindowsExecutable(std::string_view path, path::Rules rules = path::kNative);

// Whether an error is present and is not a system error of code 0 (which
// Windows reports for a call that failed without saying why).
bool HasErrorCode(const Error& err);

// The decision tables for a process whose image could not be read, given
// the query's failure and a zero-timeout wait on its handle.
//   stop:        ended -> gone; running -> the query failure;
//   enumeration: ended -> not running; running -> running;
// and for any other wait result the wait's failure, or an error naming the
// unknown result.
std::pair<bool, Error> ClassifyWindowsStopQuery(const Error& query_error, uint32_t wait_result,
                                                const Error& wait_error);
std::pair<bool, Error> ClassifyWindowsEnumerationQuery(const Error& query_error, uint32_t wait_result,
                                                       const Error& wait_error);
// Whether a process that could not be opened counts as running: yes, unless
// the system said there is no such process. A survivor that cannot be
// inspected must keep a caller from declaring a tree stopped.
bool ClassifyWindowsEnumerationOpen(const Error& open_error);

// Whether `pid` is alive and runs `executable` (exact path): a wait on it
// must say it still runs. Any failure answers false.
bool ManagedPIDMatches(const ProcessSystem& system, Pid pid, std::string_view executable);

// The live processes whose image is one of `executables` (exact path), in
// snapshot order, except `exclude`. A process that matches by name but
// cannot be opened counts; one that a wait shows to have ended does not.
Result<std::vector<Pid>> ManagedExecutablePIDs(const ProcessSystem& system, const std::vector<std::string>& executables,
                                               Pid exclude);

// The live processes whose recorded parent is `parent` and whose image is
// `executable` (exact path): a matching parent alone never counts.
Result<std::vector<Pid>> ManagedChildExecutablePIDs(const ProcessSystem& system, Pid parent,
                                                    std::string_view executable);

// The reading rule of a PID file: white space trimmed at both ends, then a
// base-10 number above 0 that fits 32 bits; anything else (letters, signs,
// 0, an empty file) is invalid. An invalid PID file is never acted on and
// never deleted.
std::optional<Pid> ParsePidFileContent(std::string_view content);
// Reads and parses a PID file: nullopt for invalid content; a read failure
// (kErrNotExist for a missing file) as it came.
Result<std::optional<Pid>> ReadPidFile(std::string_view path);

// Runs `program` with `args`, its window hidden, standard output and error
// captured together, killed when `limit` passes: the output and the run's
// error (a non-zero exit status is one). After the limit the output is
// lost and the error is "<program's base name> 超過 <limit> 未完成：…".
// The Windows tree kill runs taskkill.exe through it.
std::pair<std::string, Error> RunWindowsCommandWithTimeout(Clock::duration limit, std::string_view program,
                                                           const std::vector<std::string>& args);

// "[1 2 3]": a list of process ids as the messages show it.
std::string FormatPidList(const std::vector<Pid>& pids);

}  // namespace lv::desktop
