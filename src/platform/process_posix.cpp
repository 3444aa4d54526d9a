// Child processes on POSIX: posix_spawn with every descriptor of ours
// opened close-on-exec, so a child inherits exactly its three standard
// streams; a pidfd (or, where the kernel has none, a watcher thread) to wait
// with a limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/scope_guard.h"
#include "platform/deferred_close.h"
#include "platform/posix/unique_fd.h"
#include "platform/process_internal.h"
#include "platform/syserror.h"

extern char** environ;

namespace lv::proc {

namespace {

using platform::UniqueFd;

}  // namespace

bool OwnedHandle::valid() const { return native_ >= 0; }

void OwnedHandle::Close() {
  if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
}

namespace {

// Milliseconds for poll(), rounded up so that a wait never ends early,
// and capped to what poll() accepts (the caller loops for the rest).
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Writes to a pipe whose reader has gone would raise SIGPIPE and end the
// whole program. The signal is blocked on this thread while writing and a
// SIGPIPE that the write raised is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (raised_ && !already_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_set_, old_mask_;
  bool already_pending_ = false;
  bool raised_ = false;
};

}  // namespace

namespace detail {

// The parent's end of a pipe: non-blocking, waited on with poll() together
// with an eventfd that Close signals.
struct PipeEnd {
  PipeEnd(UniqueFd pipe_fd, UniqueFd wake_fd, std::string pipe_name)
      : fd(std::move(pipe_fd)), wake(std::move(wake_fd)), name(std::move(pipe_name)) {}

  platform::DeferredClose<UniqueFd> fd;
  UniqueFd wake;     // readable for good once Close has been called
  std::string name;  // "stdout of /usr/bin/tool", for errors

  // Waits until `pipe_fd` is ready for `events` or the end is closed.
  Error Await(int pipe_fd, short events) {
    for (;;) {
      pollfd fds[2] = {{pipe_fd, events, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys::LastError("poll", name);
      }
      if (fds[1].revents != 0) return kErrPipeClosed;
      if (fds[0].revents != 0) return {};
    }
  }
};

using PipeUse = platform::DeferredClose<UniqueFd>::Use;

Result<size_t> ReadPipe(PipeEnd& end, std::span<uint8_t> out) {
  PipeUse use(end.fd);
  if (!use) return kErrPipeClosed;
  if (out.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(use.get(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sys::LastError("read", end.name);
    LV_TRY(end.Await(use.get(), POLLIN));
  }
}

Error WritePipe(PipeEnd& end, std::span<const uint8_t> data) {
  PipeUse use(end.fd);
  if (!use) return kErrPipeClosed;
  SigpipeGuard sigpipe;
  while (!data.empty()) {
    ssize_t n = ::write(use.get(), data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) sigpipe.Raised();
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sys::LastError("write", end.name);
    LV_TRY(end.Await(use.get(), POLLOUT));
  }
  return {};
}

void ClosePipe(PipeEnd& end) {
  end.fd.Close([&end] {
    const uint64_t one = 1;
    // An eventfd write of 1 cannot block or fail short of overflow.
    (void)!::write(end.wake.get(), &one, sizeof one);
  });
}

// A started child. The pid stays ours until waitpid() collects it, and that
// happens only under `mu_`, so Kill never signals a recycled pid.
struct ProcessHandle {
  pid_t pid = 0;
  std::string program;
  UniqueFd pidfd;  // readable once the child has ended; invalid without pidfd support

  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;   // seen by the watcher thread (without pidfd)
  bool reaped = false;  // collected; exit_code is final
  int exit_code = 0;

  ~ProcessHandle() {
    // A child that has already ended is collected, so it does not linger
    // as a zombie; one that still runs is left alone.
    if (!reaped) {
      int status = 0;
      (void)::waitpid(pid, &status, WNOHANG);
    }
  }

  // Collects the child if it has ended. Called with `mu_` held.
  Error TryReap() {
    if (reaped) return {};
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return sys::LastError("waitpid", program);
    if (got == 0) return {};
    reaped = true;
    if (WIFEXITED(status)) {
      exit_code = WEXITSTATUS(status);
    } else {
      exit_code = -1;
    }
    return {};
  }
};

int ProcessId(const ProcessHandle& handle) { return handle.pid; }

Result<std::optional<int>> WaitProcess(ProcessHandle& handle, std::optional<Clock::duration> limit) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  std::unique_lock lock(handle.mu);
  for (;;) {
    LV_TRY(handle.TryReap());
    if (handle.reaped) return std::optional<int>(handle.exit_code);
    if (deadline && Clock::now() >= *deadline) return std::optional<int>();
    if (handle.pidfd.valid()) {
      lock.unlock();
      pollfd fds{handle.pidfd.get(), POLLIN, 0};
      int n = ::poll(&fds, 1, PollTimeout(deadline));
      int poll_errno = errno;
      lock.lock();
      if (n < 0 && poll_errno != EINTR) return sys::CodeError("poll", handle.program, poll_errno);
    } else {
      auto ended = [&] { return handle.ended || handle.reaped; };
      if (deadline) {
        handle.ended_cv.wait_until(lock, *deadline, ended);
      } else {
        handle.ended_cv.wait(lock, ended);
      }
    }
  }
}

Error KillProcess(ProcessHandle& handle) {
  std::lock_guard lock(handle.mu);
  if (handle.reaped) return {};
  int rc;
  if (handle.pidfd.valid()) {
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, handle.pidfd.get(), SIGKILL, nullptr, 0));
  } else {
    rc = ::kill(handle.pid, SIGKILL);
  }
  // ESRCH: the child ended and has been collected by nobody but the kernel
  // (SIGCHLD ignored); there is nothing left to end.
  if (rc < 0 && errno != ESRCH) return sys::LastError("kill", handle.program);
  return {};
}

}  // namespace detail

namespace {

struct ChildStream {
  UniqueFd child_fd;                        // what the child gets, if not inherited
  std::shared_ptr<detail::PipeEnd> parent;  // our end, for a pipe
};

// Keeps a descriptor off 0..2, where dup2 onto itself would leave it
// close-on-exec and the child without that stream.
Result<UniqueFd> AboveStdio(UniqueFd fd, const std::string& what) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return sys::LastError("fcntl", what);
  return UniqueFd(moved);
}

// A pipe between our end (non-blocking, closable from another thread) and
// the child's; `child_reads` tells the direction.
Result<ChildStream> MakePipe(bool child_reads, const std::string& name) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return sys::LastError("pipe", name);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  UniqueFd parent_fd = child_reads ? std::move(write_end) : std::move(read_end);
  UniqueFd child_fd = child_reads ? std::move(read_end) : std::move(write_end);
  int flags = ::fcntl(parent_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(parent_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return sys::LastError("fcntl", name);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return sys::LastError("eventfd", name);
  ChildStream stream;
  LV_ASSIGN_OR_RETURN(stream.child_fd, AboveStdio(std::move(child_fd), name));
  stream.parent = std::make_shared<detail::PipeEnd>(std::move(parent_fd), std::move(wake), name);
  return stream;
}

Result<ChildStream> OpenStream(const Stdio& stdio, int target, const std::string& program) {
  static const char* const kNames[] = {"stdin", "stdout", "stderr"};
  const bool input = target == STDIN_FILENO;
  ChildStream stream;
  switch (stdio.kind) {
    case Stdio::Kind::kInherit: return stream;
    case Stdio::Kind::kNull: {
      UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!fd.valid()) return sys::LastError("open", "/dev/null");
      LV_ASSIGN_OR_RETURN(stream.child_fd, AboveStdio(std::move(fd), "/dev/null"));
      return stream;
    }
    case Stdio::Kind::kFile: {
      int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (stdio.append ? O_APPEND : O_TRUNC));
      UniqueFd fd(::open(stdio.path.c_str(), flags | O_CLOEXEC, 0600));
      if (!fd.valid()) return sys::LastError("open", stdio.path);
      LV_ASSIGN_OR_RETURN(stream.child_fd, AboveStdio(std::move(fd), stdio.path));
      return stream;
    }
    case Stdio::Kind::kPipe: return MakePipe(input, Sprintf("%s of %s", kNames[target], program));
    case Stdio::Kind::kHandle: {
      const std::string name = Sprintf("%s of %s", kNames[target], program);
      if (!stdio.handle || !stdio.handle->valid()) return sys::CodeError("dup", name, EBADF);
      // A copy for the spawn, so the descriptor handed over is closed by
      // Start alone, and never sits on 0..2 (see AboveStdio).
      UniqueFd copy(::fcntl(static_cast<int>(stdio.handle->native()), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!copy.valid()) return sys::LastError("fcntl", name);
      stream.child_fd = std::move(copy);
      return stream;
    }
  }
  return stream;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Without pidfd support, a thread per child blocks until the child ends
// (without collecting it) and wakes the waiters.
void StartWatcher(const std::shared_ptr<detail::ProcessHandle>& handle) {
  std::thread([handle] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(handle->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(handle->mu);
    handle->ended = true;
    handle->ended_cv.notify_all();
  }).detach();
}

}  // namespace

Result<InputPipe> NewInputPipe(std::string_view name) {
  LV_ASSIGN_OR_RETURN(ChildStream stream, MakePipe(true, std::string(name)));
  InputPipe pipe;
  pipe.writer = Pipe(std::move(stream.parent));
  pipe.reader = std::make_shared<OwnedHandle>(stream.child_fd.Release());
  return pipe;
}

Result<Process> Process::Start(const Command& command) {
  const ScopeGuard close_handed_over = [&command] { detail::CloseHandedOver(command); };
  if (command.program.empty()) return NewError("proc: no program to run");

  ChildStream streams[3];
  LV_ASSIGN_OR_RETURN(streams[0], OpenStream(command.stdin_stream, STDIN_FILENO, command.program));
  LV_ASSIGN_OR_RETURN(streams[1], OpenStream(command.stdout_stream, STDOUT_FILENO, command.program));
  if (!command.stderr_to_stdout) {
    LV_ASSIGN_OR_RETURN(streams[2], OpenStream(command.stderr_stream, STDERR_FILENO, command.program));
  }

  SpawnSetup setup;
  for (int target = 0; target < 3; ++target) {
    if (streams[target].child_fd.valid()) {
      posix_spawn_file_actions_adddup2(&setup.actions, streams[target].child_fd.get(), target);
    }
  }
  if (command.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (!command.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.dir.c_str());
  }
  // The child starts with no blocked signals and default handling, whatever
  // this process has set up for itself (a signal watcher blocks SIGINT and
  // SIGTERM, and SIGPIPE may be ignored).
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attr, &signals);
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attr, &signals);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (command.env) {
    for (const std::string& entry : *command.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) {
    // A missing working directory fails the same way as a missing program;
    // say which it was.
    struct stat info;
    if (!command.dir.empty() && ::stat(command.dir.c_str(), &info) != 0) {
      return sys::LastError("chdir", command.dir);
    }
    if (!command.dir.empty() && !S_ISDIR(info.st_mode)) {
      return sys::CodeError("chdir", command.dir, ENOTDIR);
    }
    return sys::CodeError("posix_spawn", command.program, rc);
  }

  auto handle = std::make_shared<detail::ProcessHandle>();
  handle->pid = pid;
  handle->program = command.program;
  handle->pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle->pidfd.valid()) StartWatcher(handle);

  Process process;
  process.handle_ = std::move(handle);
  if (streams[0].parent) process.stdin_ = Pipe(std::move(streams[0].parent));
  if (streams[1].parent) process.stdout_ = Pipe(std::move(streams[1].parent));
  if (streams[2].parent) process.stderr_ = Pipe(std::move(streams[2].parent));
  return process;
}

}  // namespace lv::proc
