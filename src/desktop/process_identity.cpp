#include "desktop/process_identity.h"

#include <map>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/syserror.h"

namespace lv::desktop {
namespace {

constexpr std::string_view kLongPathPrefix = "\\\\?\\";

// A PID file is a number and a line feed; anything much longer is not one,
// and is not read into memory whole.
constexpr uint64_t kPidFileLimit = 4096;

// A name in the case Windows ignores: its ordinal upper case, with ASCII
// letters then lowered, so that plain names read as they always have.
// Lowering only ASCII after upper-casing everything keeps the mapping
// one-to-one: two names fold alike exactly when Windows takes them for one.
std::string FoldCase(std::string_view name) { return ToLowerAscii(sys::UpperCaseOrdinal(name)); }

// The folded file name of a canonical path, as a snapshot entry is matched
// against it.
std::string LowerBase(std::string_view canonical) { return FoldCase(path::Base(canonical)); }

// A process that has ended still opens, and still tells its image, while
// anybody holds a handle to it (its own launcher's exit watcher does); it
// is gone all the same. Only a wait that says so counts: any other answer
// leaves the process counted as alive.
bool EndedForSure(const ProcessHandle& handle) {
  return handle.Wait(std::chrono::milliseconds(0)).result == kWaitObject0;
}

// What a candidate of a walk turned out to be.
enum class Candidate { kSkip, kCount };

// Opens a candidate the snapshot named and decides by the exact-path rule
// and the classification tables; `paths` are the canonical paths it may
// run. `wrap` names the candidate in a classification failure.
Result<Candidate> InspectCandidate(const ProcessSystem& system, const ProcessEntry& entry,
                                   const std::set<std::string>& paths, std::string_view wrap) {
  OpenedProcess opened = system.Open(entry.pid, kSynchronize | kProcessQueryLimitedInformation);
  if (!opened.found) {
    return ClassifyWindowsEnumerationOpen(opened.error) ? Candidate::kCount : Candidate::kSkip;
  }
  if (opened.error) {
    const WaitOutcome wait = opened.handle->Wait(std::chrono::milliseconds(0));
    opened.handle.reset();
    auto [running, err] = ClassifyWindowsEnumerationQuery(opened.error, wait.result, wait.error);
    if (err) return Errorf(wrap, entry.pid, ToLowerAscii(entry.name), err);
    return running ? Candidate::kCount : Candidate::kSkip;
  }
  if (!paths.contains(CanonicalWindowsExecutable(opened.image))) return Candidate::kSkip;
  return EndedForSure(*opened.handle) ? Candidate::kSkip : Candidate::kCount;
}

}  // namespace

std::string CanonicalWindowsExecutable(std::string_view path, path::Rules rules) {
  if (rules == path::Rules::kPosix) return path::Clean(path, rules);
  if (path.size() > 3 && path.starts_with(kLongPathPrefix)) path.remove_prefix(kLongPathPrefix.size());
  return FoldCase(path::Clean(path, rules));
}

bool HasErrorCode(const Error& err) {
  if (!err) return false;
  const auto* sys_error = As<sys::SysError>(err);
  return sys_error == nullptr || sys_error->code() != 0;
}

std::pair<bool, Error> ClassifyWindowsStopQuery(const Error& query_error, uint32_t wait_result,
                                                const Error& wait_error) {
  if (wait_result == kWaitObject0) return {true, Error()};
  if (wait_result == kWaitTimeout) return {false, query_error};
  if (HasErrorCode(wait_error)) return {false, wait_error};
  return {false, Errorf("確認停止目標時收到未知等待狀態 0x%x", wait_result)};
}

std::pair<bool, Error> ClassifyWindowsEnumerationQuery(const Error& query_error, uint32_t wait_result,
                                                       const Error& wait_error) {
  if (wait_result == kWaitObject0) return {false, Error()};
  if (wait_result == kWaitTimeout) return {true, Error()};
  if (HasErrorCode(wait_error)) return {false, wait_error};
  return {false, Errorf("等待程序身分查詢結果時收到未知狀態 0x%x", wait_result)};
}

bool ClassifyWindowsEnumerationOpen(const Error& open_error) {
  if (!open_error) return false;
  const auto* sys_error = As<sys::SysError>(open_error);
  return sys_error == nullptr || sys_error->code() != kErrorInvalidParameter;
}

bool ManagedPIDMatches(const ProcessSystem& system, Pid pid, std::string_view executable) {
  OpenedProcess opened = system.Open(pid, kSynchronize | kProcessQueryLimitedInformation);
  if (!opened.found || opened.error) return false;
  if (CanonicalWindowsExecutable(opened.image) != CanonicalWindowsExecutable(executable)) return false;
  return opened.handle->Wait(std::chrono::milliseconds(0)).result == kWaitTimeout;
}

Result<std::vector<Pid>> ManagedExecutablePIDs(const ProcessSystem& system, const std::vector<std::string>& executables,
                                               Pid exclude) {
  std::map<std::string, std::set<std::string>> by_name;
  for (const std::string& executable : executables) {
    std::string canonical = CanonicalWindowsExecutable(executable);
    by_name[LowerBase(canonical)].insert(std::move(canonical));
  }
  LV_ASSIGN_OR_RETURN(const std::vector<ProcessEntry> entries, system.Snapshot());
  std::vector<Pid> found;
  for (const ProcessEntry& entry : entries) {
    if (entry.pid == exclude) continue;
    auto paths = by_name.find(FoldCase(entry.name));
    if (paths == by_name.end()) continue;
    LV_ASSIGN_OR_RETURN(Candidate candidate,
                        InspectCandidate(system, entry, paths->second, "讀取候選 PID %d（%s）：%w"));
    if (candidate == Candidate::kCount) found.push_back(entry.pid);
  }
  return found;
}

Result<std::vector<Pid>> ManagedChildExecutablePIDs(const ProcessSystem& system, Pid parent,
                                                    std::string_view executable) {
  const std::string canonical = CanonicalWindowsExecutable(executable);
  const std::string name = LowerBase(canonical);
  const std::set<std::string> paths = {canonical};
  LV_ASSIGN_OR_RETURN(const std::vector<ProcessEntry> entries, system.Snapshot());
  std::vector<Pid> found;
  for (const ProcessEntry& entry : entries) {
    if (entry.parent != parent || FoldCase(entry.name) != name) continue;
    LV_ASSIGN_OR_RETURN(Candidate candidate, InspectCandidate(system, entry, paths, "讀取子程序 PID %d（%s）：%w"));
    if (candidate == Candidate::kCount) found.push_back(entry.pid);
  }
  return found;
}

std::optional<Pid> ParsePidFileContent(std::string_view content) {
  const std::string_view digits = TrimSpace(content);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<Pid>(value);
}

Result<std::optional<Pid>> ReadPidFile(std::string_view path) {
  LV_ASSIGN_OR_RETURN(const fs::FileInfo info, fs::Stat(path));
  if (info.size > kPidFileLimit) return std::optional<Pid>();
  LV_ASSIGN_OR_RETURN(const std::string content, fs::ReadFile(path));
  return ParsePidFileContent(content);
}

std::pair<std::string, Error> RunWindowsCommandWithTimeout(Clock::duration limit, std::string_view program,
                                                           const std::vector<std::string>& args) {
  proc::Command command;
  command.program = std::string(program);
  command.args = args;
  command.hide_window = true;
  CancelSource deadline(Context::Background(), limit);
  Result<proc::CombinedOutput> ran = proc::RunCombined(deadline.context(), std::move(command));
  if (Error err = deadline.context().Err(); Is(err, kErrDeadlineExceeded)) {
    return {ran.ok() ? ran->output : std::string(), Errorf("%s 超過 %s 未完成：%w", path::Base(program), limit, err)};
  }
  if (!ran.ok()) return {std::string(), ran.error()};
  if (ran->exit_code != 0) return {ran->output, Errorf("exit status %d", ran->exit_code)};
  return {ran->output, Error()};
}

std::string FormatPidList(const std::vector<Pid>& pids) {
  std::string text = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(pids[i]);
  }
  return text + "]";
}

}  // namespace lv::desktop
