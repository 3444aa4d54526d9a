// The launcher's managed programs: the hub ("hub", controller edition) and
// the node ("node"), started detached with their output in "<name>.log"
// and their process id in "<name>.pid" in the data folder, and stopped
// again as a whole process tree.
//
// The PID file is the evidence through which every later stop finds the
// program. It is removed only after the recorded process was stopped or
// found gone and no copy of the program from the same folder (and, for
// the node, no FFmpeg child from its folder) survives. A process is killed
// only when its id is alive and its image is exactly the expected
// executable. Whatever cannot be proven ends in an error and the PID file
// stays for a later attempt or a person.
//
// Stops are serialised by the caller through
// env.with_managed_stop_ownership (StopManaged takes it itself); it is the
// innermost lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/environment.h"
#include "desktop/process_identity.h"

namespace lv::desktop {

// The recorded process no longer exists: a stop that finds this has
// nothing left to do, and callers count it as success.
extern const Error kErrManagedProcessGone;  // "受管主程序已不存在"

// The creation flags of a detached start: its own process group, no
// console window (the window is hidden as well).
inline constexpr uint32_t kDetachedCreationFlags = 0x8000200;

// "<data_dir>/<name>.pid" and "<data_dir>/<name>.log".
std::string ManagedPidFile(std::string_view data_dir, std::string_view name);
std::string ManagedLogFile(std::string_view data_dir, std::string_view name);

// Starts `executable` with `args` as the managed program `name`: detached,
// hidden, standard output and error appended to its log file (owner only),
// the data folder as working folder, the null device as input. Returns once
// the child runs and its PID file ("<id>\n", owner only) is written through
// env.write_pid_file. A thread per child logs a non-zero exit. When the PID
// file cannot be written, the child is stopped again through env.stop_pid,
// and the PID file stays unless that stop was confirmed.
Error StartManaged(const LauncherEnvironment& env, std::string_view name, std::string_view executable,
                   const std::vector<std::string>& args, std::string_view data_dir);

// Stops the process tree of `pid` once its image is proven to be
// `executable` (exact path); kErrManagedProcessGone when it no longer
// exists. A tree kill that fails is forgiven only when the process has
// ended and no FFmpeg child from the executable's folder survives.
Error StopPID(const ProcessSystem& system, Pid pid, std::string_view executable);

// The decision after a failed taskkill: the failure itself (with its
// output), unless the main process has ended (`wait_result` 0) and no
// FFmpeg child survives.
Error ReconcileWindowsTaskkillFailure(const Error& taskkill_error, std::string_view output, uint32_t wait_result,
                                      const Error& wait_error, const std::vector<Pid>& children,
                                      const Error& children_error);

// Fails when any process still runs `executable` (except this one), or,
// for the node, when a child of `pid` still runs the FFmpeg beside it.
Error VerifyManagedProcessTreeStopped(const LauncherEnvironment& env, std::string_view name,
                                      std::string_view executable, Pid pid);

// Stops the program recorded in the PID file of `name` and removes the file
// after verification; no error when nothing is recorded.
Error StopManagedOne(const LauncherEnvironment& env, std::string_view data_dir, std::string_view name);

// Under the managed-stop ownership: the hub, then the node, both always
// attempted; their errors joined, hub first.
Error StopManaged(const LauncherEnvironment& env, std::string_view data_dir);

// Whether the process recorded for `name` is alive and runs the managed
// executable: false without a PID file, an error for an invalid one.
Result<bool> ManagedProcessRunning(const LauncherEnvironment& env, std::string_view data_dir, std::string_view name);

// The executables whose live processes count as evidence of managed
// programs: lumenvale-node, lumenvale-hub and ffmpeg in the folder of the
// launcher at `launcher_path`, in this order.
std::vector<std::string> ManagedStopExecutables(std::string_view launcher_path);

}  // namespace lv::desktop
