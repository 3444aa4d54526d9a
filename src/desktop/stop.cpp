/*
 * Carries out the stop command as a transaction around the control port. RunDesktopStopCommand
 * registers the process, passes the barrier and calls StopDesktopAt, which first writes the stop
 * request and then loops: it asks the port's holder to stop, or, finding none, listens on the port
 * itself and stops the managed programs. Both routes end by polling ManagedStopEvidenceGone, and
 * the time left is handed down from one deadline. Holding the port is what keeps two stop commands
 * from doing the work at once.
 */
#include "desktop/stop.h"

#include <memory>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "desktop/instance_files.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

// The guard's exchanges are bounded like the instance's.
constexpr size_t kGuardLineLimit = kDesktopReplyLimit;

// The programs whose survival is evidence, in the launcher's own folder.
std::vector<std::string> ManagedStopExecutables(std::string_view launcher) {
  const std::string dir = path::Dir(launcher);
  std::vector<std::string> executables;
  for (const char* base : {"lumenvale-node", "lumenvale-hub", "ffmpeg"}) {
    executables.push_back(path::Join({dir, std::string(base) + std::string(sys::kExeSuffix)}));
  }
  return executables;
}

// This command holds the port: the guard answers other stop commands while
// the managed programs are stopped here.
Error StopAsOwner(const LauncherEnvironment& env, std::string_view data_dir, net::TcpListener& listener,
                  Clock::time_point deadline, const ManagedStopFn& stop_managed) {
  // The thread uses the caller's listener by reference, so it must end before this function
  // returns. Closing the listener is what makes the serving loop finish, hence Close before join;
  // a std::thread destroyed while still joinable would terminate the program.
  std::thread guard([&listener] { ServeDesktopStopGuard(listener); });
  ScopeGuard end_guard = [&] {
    listener.Close();
    guard.join();
  };
  LV_TRY(stop_managed(data_dir));
  // The guard is still answering during this wait, because end_guard runs only as the function
  // returns. If the stop used up the time, the remainder is negative and WaitManagedStopped still
  // makes one check.
  return WaitManagedStopped(env, data_dir, deadline - Clock::now());
}

}  // namespace

Error StopManagedWith(const LauncherEnvironment& env, std::string_view data_dir) {
  return env.with_managed_stop_ownership([&] {
    Error hub = env.stop_managed_one(data_dir, "hub");
    Error node = env.stop_managed_one(data_dir, "node");
    return Join({hub, node});
  });
}

Result<bool> ManagedStopEvidenceGone(const LauncherEnvironment& env, std::string_view data_dir) {
  for (const char* name : {"node.pid", "hub.pid"}) {
    Result<fs::FileInfo> info = fs::Stat(path::Join({data_dir, name}));
    if (info.ok()) return false;
    // Only a definite "does not exist" counts as gone. Another failure, such as denied access, is
    // returned, since taking it for absence could report a stop that did not happen.
    if (!Is(info.error(), fs::kErrNotExist)) return Errorf("檢查 %s：%w", name, info.error());
  }
  LV_ASSIGN_OR_RETURN(bool owner_running, DesktopPIDOwnerRunning(env, data_dir));
  if (owner_running) return false;
  Result<std::string> self = sys::ExecutablePath();
  if (!self.ok()) return Errorf("解析 Lumenvale Desktop 路徑：%w", self.error());
  const Pid own = OwnPid();
  Result<std::vector<Pid>> managed = env.managed_executable_pids(ManagedStopExecutables(*self), own);
  if (!managed.ok()) return Errorf("檢查 Lumenvale exact-path 程序：%w", managed.error());
  if (!managed->empty()) return false;
  Result<std::vector<Pid>> launchers = env.managed_executable_pids({*self}, own);
  if (!launchers.ok()) return Errorf("檢查 Lumenvale Desktop exact-path 程序：%w", launchers.error());
  // Other stop commands may run; any other launcher process is evidence.
  for (Pid pid : *launchers) {
    LV_ASSIGN_OR_RETURN(bool helper, IsRegisteredDesktopStopHelper(data_dir, pid));
    if (!helper) return false;
  }
  return true;
}

Error WaitManagedStopped(const LauncherEnvironment& env, std::string_view data_dir, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    // Checking before looking at the clock gives a zero or negative limit its one check. With a
    // limit of 250 ms and quick checks, they fall at about 0, 100, 200 and 300 ms, and the last
    // one can still succeed. An error from the check itself ends the wait at once.
    LV_ASSIGN_OR_RETURN(bool gone, ManagedStopEvidenceGone(env, data_dir));
    if (gone) return Error();
    if (Clock::now() > deadline) {
      return Errorf("等待 Lumenvale 受管程序停止逾時（%s）；PID 證據或 exact-path 程序仍存在", limit);
    }
    std::this_thread::sleep_for(kDesktopStopPoll);
  }
}

Error StopDesktopAt(const LauncherEnvironment& env, std::string_view data_dir, std::string_view addr,
                    Clock::duration limit, const ManagedStopFn& stop_managed) {
  // The request is written before anybody is contacted; if that fails, nothing has been stopped
  // yet.
  LV_TRY(WriteDesktopStopRequest(data_dir));
  const Clock::time_point deadline = Clock::now() + limit;
  Error last_listen;
  while (Clock::now() < deadline) {
    // Three outcomes follow. Owned without an error means the holder accepted the stop, so this
    // command just waits. Owned with an error ends the command without a second stop. Not owned
    // leads to an attempt to take the port, and the error is then left aside.
    auto [owned, err] = env.send_desktop_command_with_ownership(addr, "stop");
    if (owned && !err) return WaitDesktopStoppedAt(env, data_dir, addr, deadline - Clock::now());
    if (owned) return Errorf("現有 Lumenvale 未完成停止握手；為避免重複終止，未執行第二次停止：%w", err);
    Result<net::TcpListener> listener = env.listen_tcp(addr);
    if (listener.ok()) return StopAsOwner(env, data_dir, *listener, deadline, stop_managed);
    // Somebody took the port between the two steps; ask again.
    last_listen = listener.error();
    std::this_thread::sleep_for(kDesktopStopRetry);
  }
  if (last_listen) return Errorf("等待取得 Lumenvale 停止交易 ownership 逾時（%s）：%w", limit, last_listen);
  return Errorf("等待取得 Lumenvale 停止交易 ownership 逾時（%s）", limit);
}

void ServeDesktopStopGuard(net::TcpListener& listener) {
  // Exactly "stop\n", untrimmed: a launcher starting meanwhile gets no
  // answer to "open" and says the port is held by something else.
  ServeLineExchanges(listener, kDesktopExchangeLimit, kGuardLineLimit, [](const LineRead& line) {
    // The comparison includes the line break, so "stop\r\n", " stop\n" or a "stop" cut off before
    // its line break does not match.
    return !line.err && line.bytes == "stop\n" ? kDesktopControlReply : std::string_view();
  });
}

Error WaitDesktopStoppedAt(const LauncherEnvironment& env, std::string_view data_dir, std::string_view addr,
                           Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    LV_ASSIGN_OR_RETURN(bool gone, ManagedStopEvidenceGone(env, data_dir));
    if (gone) {
      // This is a trial: a successful listen proves that the port has been released, and it is
      // closed at once so that the next launcher can have it. A failed listen is not an error
      // here, just a reason to poll again.
      Result<net::TcpListener> listener = env.listen_tcp(addr);
      if (listener.ok()) {
        listener->Close();
        return Error();
      }
    }
    if (Clock::now() > deadline) {
      return Errorf("等待現有 Lumenvale 停止逾時（%s）；PID 證據或控制埠仍存在", limit);
    }
    std::this_thread::sleep_for(kDesktopStopPoll);
  }
}

Error WaitDesktopStopBarrier(std::string_view prefix_text, Clock::duration limit) {
  const std::string prefix(TrimSpace(prefix_text));
  if (prefix.empty()) return Error();
  // The process id keeps the ready files of concurrent commands apart, while the release file is
  // shared: prefix "b" and id 42 give "b.42.ready" and "b.release".
  const std::string ready = Sprintf("%s.%d.ready", prefix, OwnPid());
  // Whole or not at all: the coordinator may read the id as soon as the
  // file is there.
  if (Error err = fs::WriteFileAtomic(ready, Sprintf("%d\n", OwnPid()), fs::Access::kOwnerOnly)) {
    return Errorf("寫入停止驗收 barrier：%w", err);
  }
  // From here on, release, failure and timeout alike remove the ready file. The release file is
  // left in place, as other waiting commands may still need to see it.
  ScopeGuard remove_ready = [&] { (void)fs::Remove(ready); };
  const std::string release = prefix + ".release";
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    Result<fs::FileInfo> info = fs::Stat(release);
    if (info.ok()) return Error();
    if (!Is(info.error(), fs::kErrNotExist)) return Errorf("讀取停止驗收 barrier：%w", info.error());
    if (Clock::now() > deadline) return NewError("等待停止驗收 barrier 放行逾時");
    std::this_thread::sleep_for(kStopBarrierPoll);
  }
}

Error RunDesktopStopCommand(const LauncherEnvironment& env, std::string_view data_dir,
                            const ManagedStopFn& stop_managed, const DesktopStopSettings& settings) {
  // Registration comes first because ManagedStopEvidenceGone, run by another stop command, takes
  // an unregistered launcher process for evidence and would keep waiting for this one.
  LV_ASSIGN_OR_RETURN(std::unique_ptr<DesktopStopHelper> helper, RegisterDesktopStopHelper(data_dir));
  Error err = WaitDesktopStopBarrier(settings.barrier, settings.barrier_limit);
  // The limit starts counting inside StopDesktopAt, so time spent at the barrier is not taken from
  // it. The error is kept rather than returned, so that Unregister below is reached after a
  // failure too.
  if (!err) err = StopDesktopAt(env, data_dir, settings.control_addr, settings.limit, stop_managed);
  Error unregistered = helper->Unregister();
  return Join({err, unregistered});
}

int StopCLIError(const Error& err) {
  log::Printf("錯誤：%v", err);
  sys::WriteStderr(Sprintf("Lumenvale 停止失敗：%v\n", err));
  return 1;
}

}  // namespace lv::desktop
