/*
 * Turns SIGINT and SIGTERM into the cancellation of a SignalWatch's context. OnSignal writes a
 * byte to a pipe, and the thread that Create starts reads it and cancels the source. A handler
 * receives only the signal number, so the pipe, thread and previous actions live in globals.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/signals.h"
#include "platform/syserror.h"

namespace lv::sys {
namespace {

// A signal handler may only write to a pipe; a thread turns the byte into
// a cancellation.
std::atomic<int> g_wake_fd{-1};
int g_read_fd = -1;
std::thread g_watcher;
struct sigaction g_old_int {
}, g_old_term{};

void OnSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    (void)!write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Create() {
  if (g_wake_fd.load() >= 0) return NewError("signal watch already active");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return LastError("pipe2");
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  g_read_fd = fds[0];
  g_wake_fd.store(fds[1]);
  Context ctx = watch->context();
  // The thread holds a raw pointer into the heap object, so the destructor joins it before source_
  // is destroyed.
  CancelSource* source = &watch->source_;
  g_watcher = std::thread([source, read_fd = fds[0]] {
    char byte = 0;
    for (;;) {
      const ssize_t n = read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      source->Cancel();
    }
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_old_int);
  sigaction(SIGTERM, &action, &g_old_term);
  return watch;
}

SignalWatch::~SignalWatch() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  const int fd = g_wake_fd.exchange(-1);
  const char quit = 'q';
  (void)!write(fd, &quit, 1);
  // Join before closing: the thread may still be reading from g_read_fd.
  if (g_watcher.joinable()) g_watcher.join();
  close(fd);
  close(g_read_fd);
  g_read_fd = -1;
}

}  // namespace lv::sys
