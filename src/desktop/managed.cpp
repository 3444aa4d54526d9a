/*
 * Starts the launcher's helper programs detached, records each in a PID file in the data
 * directory, and later stops them from that record. The PID file is the state that joins the two
 * halves: StartManaged writes it once the child runs, and StopManagedOne reads it, has the process
 * stopped, checks that nothing survived and only then removes it. A stop that fails anywhere on
 * that path leaves the file in place, so the next stop can try again. A PID is never trusted
 * alone; it is paired with the executable path expected for that name.
 */
#include "desktop/managed.h"

#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/syserror.h"

namespace lv::desktop {

// A sentinel to be tested with Is. The callers that stop a process count it as already stopped,
// not as a failure.
const Error kErrManagedProcessGone = NewError("受管主程序已不存在");

namespace {

using std::chrono::milliseconds;

// How long StopPID waits for the process to exit after a tree kill that reported success.
constexpr milliseconds kPostKillWait(2000);

// Our own paths print as they are; text with characters that could break or
// forge a log line is escaped.
std::string LogText(std::string_view text) { return HasHiddenCharacter(text) ? Printable(text) : std::string(text); }

// For the log line only: arguments are separated by spaces without quoting, so one that contains a
// space looks like two.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += LogText(arg);
  }
  return joined;
}

// The FFmpeg that counts as a managed child: the one beside `executable`.
std::string FFmpegBeside(std::string_view executable) {
  return path::Join({path::Dir(executable), "ffmpeg" + std::string(sys::kExeSuffix)});
}

Error ExitError(int code) { return Errorf("exit status %d", code); }

// Waits for the child on a thread of its own and logs an exit that was not
// clean. The PID file is left alone: a program that has ended stays
// recorded until its next stop finds it gone.
void WatchExit(std::string name, Pid pid, proc::Process child) {
  // The thread is detached and outlives the call, so it takes the name and the process object by
  // move and refers to nothing in the caller's frame.
  std::thread([name = std::move(name), pid, child = std::move(child)]() mutable {
    Result<int> code = child.Wait();
    Error err = code.ok() ? (*code != 0 ? ExitError(*code) : Error()) : code.error();
    if (err) log::Printf("%s 行程結束（PID %d）：%v", name, pid, err);
  }).detach();
}

// A child whose PID file could not be written is stopped again; its PID
// file (perhaps half written) goes only when that stop was confirmed.
Error ForgetUnrecordedChild(const LauncherEnvironment& env, std::string_view name, std::string_view executable, Pid pid,
                            const std::string& pid_file, const Error& write_error) {
  // The child runs but no later stop could find it, so it is stopped here by the PID still in
  // hand.
  Error stop_error = env.stop_pid(pid, executable);
  Error remove_error;
  if (!stop_error || Is(stop_error, kErrManagedProcessGone)) {
    if (Error err = fs::Remove(pid_file); err && !Is(err, fs::kErrNotExist)) {
      remove_error = Errorf("清除不完整的 %s PID 檔：%w", name, err);
    }
  }
  if (Is(stop_error, kErrManagedProcessGone)) stop_error = Error();
  // The write error is always part of the result, so the start counts as failed even when the
  // clean-up went well.
  return Join({Errorf("無法寫入 %s PID：%w", name, write_error), stop_error, remove_error});
}

Error InvalidPidFileError(std::string_view name, std::string_view pid_file) {
  return Errorf("%s PID 檔內容無效；為避免停止錯誤行程，已保留 %s", name, pid_file);
}

}  // namespace

std::string ManagedPidFile(std::string_view data_dir, std::string_view name) {
  return path::Join({data_dir, std::string(name) + ".pid"});
}

std::string ManagedLogFile(std::string_view data_dir, std::string_view name) {
  return path::Join({data_dir, std::string(name) + ".log"});
}

// The order matters: log file, child, exit watcher, PID file. An error from the first two steps
// leaves no child behind; a failure to write the PID file has the new child stopped again.
Error StartManaged(const LauncherEnvironment& env, std::string_view name, std::string_view executable,
                   const std::vector<std::string>& args, std::string_view data_dir) {
  const std::string log_file = ManagedLogFile(data_dir, name);
  // Opened here first, so that a log that cannot be made stops the start
  // before there is a child, and is made owner-only.
  LV_TRY(fs::AppendFile(log_file, "", fs::Access::kOwnerOnly));

  proc::Command command;
  command.program = std::string(executable);
  command.args = args;
  command.dir = std::string(data_dir);
  command.creation_flags = kDetachedCreationFlags;
  command.hide_window = true;
  command.stdin_stream = proc::Stdio::Null();
  command.stdout_stream = proc::Stdio::File(log_file, true);
  command.stderr_to_stdout = true;
  LV_ASSIGN_OR_RETURN(proc::Process child, proc::Process::Start(command));

  // Read before the process object is moved into WatchExit, after which `child` must not be used.
  const Pid pid = static_cast<Pid>(child.pid());
  WatchExit(std::string(name), pid, std::move(child));

  const std::string pid_file = ManagedPidFile(data_dir, name);
  if (Error err = env.write_pid_file(pid_file, Sprintf("%d\n", pid))) {
    return ForgetUnrecordedChild(env, name, executable, pid, pid_file, err);
  }
  log::Printf("已啟動 %s（PID %d）：%s %s", name, pid, LogText(executable), JoinArgs(args));
  return Error();
}

// Decides whether a failed taskkill still left everything stopped. Success needs all three: the
// main process has ended, its children could be listed, and the list is empty. A wait result of
// kWaitObject0 with no children gives no error; the same with child 412 gives an error naming 412.
Error ReconcileWindowsTaskkillFailure(const Error& taskkill_error, std::string_view output, uint32_t wait_result,
                                      const Error& wait_error, const std::vector<Pid>& children,
                                      const Error& children_error) {
  const std::string_view trimmed = TrimSpace(output);
  // Wrapped with %w, so the taskkill error stays findable by Is beneath the added output text.
  const Error base = trimmed.empty() ? taskkill_error : Errorf("%w：%s", taskkill_error, LogText(trimmed));
  if (wait_result == kWaitTimeout) return base;
  if (wait_result != kWaitObject0) {
    if (!HasErrorCode(wait_error)) return Errorf("%w；等待受管主程序回傳未知狀態 %#x", base, wait_result);
    return Join({base, Errorf("等待受管主程序：%w", wait_error)});
  }
  if (children_error) return Join({base, Errorf("驗證受管 ffmpeg 子程序：%w", children_error)});
  if (!children.empty()) return Errorf("%w；受管 ffmpeg 子程序仍存活（PID %s）", base, FormatPidList(children));
  return Error();
}

// Stops the process only when its image is the expected executable, since a recorded PID may by
// now belong to another program. Identification, kill and waits share one opened process, whose
// handle keeps Windows from reusing the PID meanwhile.
Error StopPID(const ProcessSystem& system, Pid pid, std::string_view executable) {
  OpenedProcess target = system.Open(pid, kSynchronize | kProcessQueryLimitedInformation);
  if (target.found && target.error) {
    // A process that still runs is not touched when it cannot be
    // identified.
    const WaitOutcome wait = target.handle->Wait(milliseconds(0));
    // The zero-length wait tells a process that has already ended, whose query can fail for that
    // reason, from a live one that cannot be identified.
    auto [gone, err] = ClassifyWindowsStopQuery(target.error, wait.result, wait.error);
    if (err) return err;
    if (gone) return kErrManagedProcessGone;
    return target.error;
  }
  if (target.error) return target.error;
  if (!target.found) return kErrManagedProcessGone;

  // Both paths take the same canonical form, so a mere difference in spelling does not refuse the
  // stop.
  const std::string image = CanonicalWindowsExecutable(target.image);
  const std::string expected = CanonicalWindowsExecutable(executable);
  if (image != expected) return Errorf("PID %d 是 %q，不是受管的 %q", pid, image, expected);

  const ProcessHandle& handle = *target.handle;
  TreeKillOutcome killed = system.KillTree(handle, pid);
  if (!killed.error) {
    const WaitOutcome wait = handle.Wait(kPostKillWait);
    // Only the main process is confirmed here; StopManagedOne looks for survivors afterwards.
    if (wait.result == kWaitObject0) return Error();
    if (wait.result == kWaitTimeout) return Errorf("PID %d 強制終止後 %s 仍未退出", pid, kPostKillWait);
    // A wait that answered something else without saying why has not
    // confirmed anything.
    if (wait.error) return wait.error;
    return Errorf("確認停止目標時收到未知等待狀態 0x%x", wait.result);
  }

  const WaitOutcome wait = handle.Wait(milliseconds(0));
  std::vector<Pid> children;
  Error children_error;
  // Children are looked up only once the main process has ended. For other wait results the
  // reconciliation returns its error before it considers them, so the empty list is not taken for
  // a clean result.
  if (wait.result == kWaitObject0) {
    Result<std::vector<Pid>> listed = ManagedChildExecutablePIDs(system, pid, FFmpegBeside(executable));
    if (listed.ok()) {
      children = std::move(*listed);
    } else {
      children_error = listed.error();
    }
  }
  LV_TRY(
      ReconcileWindowsTaskkillFailure(killed.error, killed.output, wait.result, wait.error, children, children_error));
  log::Printf("taskkill /T 回傳非零，但 PID %d 與其受管 ffmpeg 子程序皆已確認停止", pid);
  return Error();
}

// Run after the main process was stopped. The first check searches by executable path, so a second
// copy that no PID file records also fails it; the ffmpeg check applies to the node alone. The
// messages promise that the PID file is kept, which holds because StopManagedOne returns on this
// error before its removal.
Error VerifyManagedProcessTreeStopped(const LauncherEnvironment& env, std::string_view name,
                                      std::string_view executable, Pid pid) {
  Result<std::vector<Pid>> same = env.managed_executable_pids({std::string(executable)}, OwnPid());
  if (!same.ok()) return Errorf("驗證 %s 主程序：%w", name, same.error());
  if (!same->empty()) {
    return Errorf("%s 主程序停止後仍有同包程序存活（PID %s）；已保留 PID 檔", name, FormatPidList(*same));
  }
  if (name != "node") return Error();
  Result<std::vector<Pid>> children = env.managed_child_executable_pids(pid, FFmpegBeside(executable));
  if (!children.ok()) return Errorf("驗證 Node ffmpeg 子程序：%w", children.error());
  if (!children->empty()) {
    return Errorf("Node 主程序停止後仍有其 ffmpeg 子程序存活（PID %s）；已保留 PID 檔", FormatPidList(*children));
  }
  return Error();
}

Error StopManagedOne(const LauncherEnvironment& env, std::string_view data_dir, std::string_view name) {
  const std::string pid_file = ManagedPidFile(data_dir, name);
  Result<std::optional<Pid>> recorded = ReadPidFile(pid_file);
  // No PID file means nothing was recorded, so there is nothing to stop and the call succeeds.
  if (!recorded.ok()) return Is(recorded.error(), fs::kErrNotExist) ? Error() : recorded.error();
  if (!*recorded) return InvalidPidFileError(name, pid_file);
  const Pid pid = **recorded;

  Result<std::string> executable = env.managed_executable(name);
  if (!executable.ok()) return Errorf("解析 %s 受管執行檔：%w", name, executable.error());
  // A process already gone does not end the stop here: its ffmpeg children may have outlived it,
  // so the verification below still runs.
  if (Error err = env.stop_pid(pid, *executable); err && !Is(err, kErrManagedProcessGone)) {
    return Errorf("停止 %s：%w", name, err);
  }
  LV_TRY(VerifyManagedProcessTreeStopped(env, name, *executable, pid));
  if (Error err = fs::Remove(pid_file); err && !Is(err, fs::kErrNotExist)) {
    return Errorf("移除已停止的 %s PID 檔：%w", name, err);
  }
  return Error();
}

Error StopManaged(const LauncherEnvironment& env, std::string_view data_dir) {
  return env.with_managed_stop_ownership([&] {
    Error hub = env.stop_managed_one(data_dir, "hub");
    Error node = env.stop_managed_one(data_dir, "node");
    // Both stops are attempted whatever the first one returned, and the errors are reported
    // together.
    return Join({hub, node});
  });
}

// A missing PID file is a plain false, while an unreadable or invalid one is an error, so callers
// can tell "not running" from "unknown". A recorded PID counts only if it also matches the managed
// executable.
Result<bool> ManagedProcessRunning(const LauncherEnvironment& env, std::string_view data_dir, std::string_view name) {
  const std::string pid_file = ManagedPidFile(data_dir, name);
  Result<std::optional<Pid>> recorded = ReadPidFile(pid_file);
  if (!recorded.ok()) {
    if (Is(recorded.error(), fs::kErrNotExist)) return false;
    return recorded.error();
  }
  if (!*recorded) return InvalidPidFileError(name, pid_file);
  LV_ASSIGN_OR_RETURN(const std::string executable, env.managed_executable(name));
  return env.managed_pid_matches(**recorded, executable);
}

// Full paths in the launcher's own folder, so an ffmpeg installed elsewhere is not among them. On
// a system without an executable suffix, a launcher in /opt/app yields /opt/app/lumenvale-node,
// /opt/app/lumenvale-hub and /opt/app/ffmpeg.
std::vector<std::string> ManagedStopExecutables(std::string_view launcher_path) {
  const std::string dir = path::Dir(launcher_path);
  const std::string suffix(sys::kExeSuffix);
  return {path::Join({dir, "lumenvale-node" + suffix}), path::Join({dir, "lumenvale-hub" + suffix}),
          path::Join({dir, "ffmpeg" + suffix})};
}

}  // namespace lv::desktop
