// The owner of a POSIX file descriptor (POSIX builds only).
#pragma once

#include <unistd.h>

#include "platform/unique_resource.h"

namespace lv::platform {

struct FdTraits {
  using Value = int;
  static int Invalid() { return -1; }
  static bool Valid(int fd) { return fd >= 0; }
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close one that another thread has just opened.
  static void Close(int fd) { ::close(fd); }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace lv::platform
