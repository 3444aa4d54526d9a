#include <unistd.h>

#include "ffplay_standin.h"

namespace lv::node::standin {

void UseBinaryStdin() {}

long ReadStdin(uint8_t* out, size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, out, size);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

int ProcessId() { return static_cast<int>(::getpid()); }

void RunWindow(const std::string&, bool, int, int, const std::function<void()>&) {}

}  // namespace lv::node::standin
