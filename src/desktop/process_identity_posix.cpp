// Process facts on Linux, answered in Windows' terms. A process is held
// by a pidfd, which names the process rather than its number: a wait or a
// kill through it can never reach a later process that got the same id.
// The image is /proc/<id>/exe, the parent and the state come from
// /proc/<id>/stat, and a zombie counts as ended (its image is gone and it
// only waits to be reaped).
//
// A difference that stays: Linux gives an orphan to another parent, so a
// child that outlives its parent is no longer found as that parent's child.
// The tree kill therefore takes the whole tree down and waits for every
// member to end before it reports success.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "base/format.h"
#include "base/text.h"
#include "desktop/process_identity.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/posix/unique_fd.h"
#include "platform/syserror.h"

namespace lv::desktop {
namespace {

using platform::UniqueFd;
using Ms = std::chrono::milliseconds;

constexpr auto kTreeKillLimit = std::chrono::seconds(2);
constexpr Ms kExitingLimit(500);

std::string ProcPath(Pid pid, std::string_view file) { return Sprintf("/proc/%d/%s", pid, file); }

// The parent id and state letter of /proc/<id>/stat. The command name
// between parentheses may hold anything, ")" included, so the fields are
// read after its last ")".
struct StatFields {
  Pid parent = 0;
  char state = '?';
};
std::optional<StatFields> ReadStat(Pid pid) {
  Result<std::string> text = fs::ReadFile(ProcPath(pid, "stat"));
  if (!text.ok()) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return std::nullopt;
  StatFields fields;
  fields.state = (*text)[close + 2];
  const std::string_view rest = std::string_view(*text).substr(close + 4);
  uint64_t parent = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    parent = parent * 10 + static_cast<uint64_t>(c - '0');
    if (parent > UINT32_MAX) return std::nullopt;
  }
  fields.parent = static_cast<Pid>(parent);
  return fields;
}

Result<std::string> ReadLink(const std::string& link) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return sys::LastError("readlink", link);
  if (static_cast<size_t>(n) == buffer.size()) return sys::CodeError("readlink", link, ENAMETOOLONG);
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

Result<UniqueFd> OpenPidfd(Pid pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return sys::LastError("pidfd_open", Sprintf("PID %d", pid));
  return UniqueFd(static_cast<int>(fd));
}

WaitOutcome WaitPidfd(int fd, Ms limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<Ms>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)) : 0);
    if (n > 0) return {kWaitObject0, Error()};
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return {kWaitTimeout, Error()};
      continue;
    }
    if (errno == EINTR) continue;
    return {kWaitFailed, sys::LastError("poll", "pidfd")};
  }
}

Error SignalPidfd(int fd, Pid pid, int signal) {
  if (::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) != 0) {
    return sys::LastError("pidfd_send_signal", Sprintf("PID %d", pid));
  }
  return Error();
}

class PidfdHandle final : public ProcessHandle {
 public:
  explicit PidfdHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  WaitOutcome Wait(Ms limit) const override { return WaitPidfd(fd_.get(), limit); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The children of `parent` that are alive, held, and stopped, so that none
// of them can start another process before the kill. A child is taken only
// when its parent is still `parent` after it was opened and it is still
// alive after that was read, so that what was read is the held process.
Result<std::vector<UniqueFd>> StopChildren(const ProcessSystem& system, Pid parent, std::vector<Pid>& ids) {
  LV_ASSIGN_OR_RETURN(const std::vector<ProcessEntry> entries, system.Snapshot());
  std::vector<UniqueFd> held;
  for (const ProcessEntry& entry : entries) {
    if (entry.parent != parent) continue;
    Result<UniqueFd> fd = OpenPidfd(entry.pid);
    if (!fd.ok()) continue;
    const std::optional<StatFields> stat = ReadStat(entry.pid);
    if (!stat || stat->parent != parent || stat->state == 'Z') continue;
    if (WaitPidfd(fd->get(), Ms(0)).result != kWaitTimeout) continue;
    if (SignalPidfd(fd->get(), entry.pid, SIGSTOP)) continue;
    ids.push_back(entry.pid);
    held.push_back(std::move(*fd));
  }
  return held;
}

class PosixProcessSystem final : public ProcessSystem {
 public:
  OpenedProcess Open(Pid pid, uint32_t) const override {
    OpenedProcess opened;
    // Linux ids are positive ints; a larger number names no process.
    if (pid == 0 || pid > static_cast<Pid>(INT_MAX)) return opened;
    Result<UniqueFd> fd = OpenPidfd(pid);
    if (!fd.ok()) {
      const auto* sys_error = As<sys::SysError>(fd.error());
      if (sys_error != nullptr && sys_error->code() == ESRCH) return opened;
      opened.error = fd.error();
      return opened;
    }
    auto handle = std::make_unique<PidfdHandle>(std::move(*fd));
    opened.found = true;
    Result<std::string> image = ReadLink(ProcPath(pid, "exe"));
    if (!image.ok()) {
      // A process on its way out loses its image a moment before it counts
      // as ended; give it that moment, so that it is seen to have ended
      // rather than as a live process that cannot be identified.
      const auto* sys_error = As<sys::SysError>(image.error());
      if (sys_error != nullptr && sys_error->code() == ENOENT) (void)handle->Wait(kExitingLimit);
    }
    // Read after the process was held and while it still lives, the link
    // is that process' own; once it has ended the number may be another's.
    if (image.ok() && handle->Wait(Ms(0)).result != kWaitTimeout) {
      image = sys::CodeError("readlink", ProcPath(pid, "exe"), ESRCH);
    }
    if (image.ok()) {
      opened.image = std::move(*image);
    } else {
      opened.error = image.error();
    }
    opened.handle = std::move(handle);
    return opened;
  }

  Result<std::vector<ProcessEntry>> Snapshot() const override {
    LV_ASSIGN_OR_RETURN(const std::vector<std::string> names, fs::ReadDir("/proc"));
    std::vector<ProcessEntry> entries;
    for (const std::string& name : names) {
      std::optional<Pid> pid = ParsePidFileContent(name);
      if (!pid || name != TrimSpace(name)) continue;
      std::optional<StatFields> stat = ReadStat(*pid);
      if (!stat) continue;  // ended while listed
      ProcessEntry entry{*pid, stat->parent, {}};
      // The file name of the image, as Windows lists it; the short command
      // name (cut at 15 bytes) when the image cannot be read.
      Result<std::string> image = ReadLink(ProcPath(*pid, "exe"));
      if (image.ok()) {
        entry.name = path::Base(*image);
      } else {
        Result<std::string> comm = fs::ReadFile(ProcPath(*pid, "comm"));
        if (!comm.ok()) continue;
        entry.name = std::string(TrimSpace(*comm));
      }
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  // SIGSTOP from the top down (a stopped process starts nothing), then
  // SIGKILL to all, then a wait for every one of them to end.
  TreeKillOutcome KillTree(const ProcessHandle& handle, Pid pid) const override {
    const auto* root = dynamic_cast<const PidfdHandle*>(&handle);
    if (root == nullptr) return {{}, sys::CodeError("pidfd_send_signal", Sprintf("PID %d", pid), EBADF)};
    if (Error err = SignalPidfd(root->fd(), pid, SIGSTOP)) return {{}, err};
    std::vector<Pid> ids;
    std::vector<UniqueFd> members;
    std::deque<Pid> parents = {pid};
    while (!parents.empty()) {
      const size_t before = ids.size();
      Result<std::vector<UniqueFd>> children = StopChildren(*this, parents.front(), ids);
      parents.pop_front();
      if (!children.ok()) {
        // Nothing that was stopped is left stopped: what was meant to end
        // ends, and the failure is reported.
        (void)SignalPidfd(root->fd(), pid, SIGKILL);
        for (size_t i = 0; i < members.size(); ++i) (void)SignalPidfd(members[i].get(), ids[i], SIGKILL);
        return {{}, children.error()};
      }
      for (size_t i = before; i < ids.size(); ++i) parents.push_back(ids[i]);
      for (UniqueFd& fd : *children) members.push_back(std::move(fd));
    }
    Error err = SignalPidfd(root->fd(), pid, SIGKILL);
    for (size_t i = 0; i < members.size(); ++i) {
      if (Error killed = SignalPidfd(members[i].get(), ids[i], SIGKILL); killed && !err) err = killed;
    }
    if (err) return {{}, err};
    const auto deadline = std::chrono::steady_clock::now() + kTreeKillLimit;
    auto left = [&] {
      return std::max(Ms(0), std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()));
    };
    if (root->Wait(left()).result != kWaitObject0) {
      return {{}, Errorf("PID %d 強制終止後 %s 仍未退出", pid, kTreeKillLimit)};
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (WaitPidfd(members[i].get(), left()).result != kWaitObject0) {
        return {{}, Errorf("PID %d 強制終止後 %s 仍未退出", ids[i], kTreeKillLimit)};
      }
    }
    return {};
  }
};

}  // namespace

const ProcessSystem& RealProcessSystem() {
  static const PosixProcessSystem* system = new PosixProcessSystem();
  return *system;
}

Pid OwnPid() { return static_cast<Pid>(::getpid()); }

}  // namespace lv::desktop
