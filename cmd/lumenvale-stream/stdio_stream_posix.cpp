#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

namespace {

void OnBusError(int) {
  static const char kMessage[] = "lumenvale-stream: 讀標準輸入：對映的檔案讀不到了（讀的時候被截短，或讀取出錯）\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

}  // namespace

MappedStdin::MappedStdin() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (at < 0 || st.st_size - at < static_cast<off_t>(kBlockSize)) return;
  // A mapping starts on a page boundary.
  const off_t base = at - at % static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  const size_t length = static_cast<size_t>(st.st_size - base);
  // Mapping every page at once costs less than a fault for every few
  // pages read; a file too large to want in memory all at once is left
  // to the faults.
  constexpr size_t kPopulateAtMost = 256 * 1024 * 1024;
#ifdef MAP_POPULATE
  const int populate = length <= kPopulateAtMost ? MAP_POPULATE : 0;
#else
  const int populate = 0;
#endif
  void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | populate, STDIN_FILENO, base);
  if (mapping == MAP_FAILED) return;
  if (::lseek(STDIN_FILENO, st.st_size, SEEK_SET) < 0) {
    ::munmap(mapping, length);
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnBusError;
  ::sigaction(SIGBUS, &action, nullptr);
  mapping_ = mapping;
  mapping_size_ = length;
  bytes_ = std::span<const uint8_t>(static_cast<const uint8_t*>(mapping) + (at - base),
                                    static_cast<size_t>(st.st_size - at));
}

MappedStdin::~MappedStdin() {
  if (mapping_) ::munmap(mapping_, mapping_size_);
}

}  // namespace lv::stream
