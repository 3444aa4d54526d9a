#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "stdio_stream.h"

namespace lv::stream {

void UseBinaryStdio() {
  // A reader that goes away (| head) should end the program with an
  // error message, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef F_SETPIPE_SZ
  // A pipe that holds a whole block lets each side of it move a block
  // per system call. Not being allowed one only costs speed.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kBlockSize));
#endif
}

Result<size_t> ReadStdin(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Errorf("讀標準輸入：%s", std::strerror(errno));
  }
}

Error WriteStdout(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("寫標準輸出：%s", std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace lv::stream
