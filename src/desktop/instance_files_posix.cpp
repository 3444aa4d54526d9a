// The file facts of the launcher's instance files on POSIX systems, where
// readers and writers never lock each other out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop/instance_files.h"
#include "platform/posix/unique_fd.h"
#include "platform/syserror.h"

namespace lv::desktop {

namespace instance_files_detail {

Result<std::string> ReadSharedFile(std::string_view path, size_t limit) {
  const std::string name(path);
  platform::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sys::LastError("open", name);
  std::string content;
  char buffer[512];
  while (content.size() < limit) {
    const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys::LastError("read", name);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

Error WriteNewSyncedFile(std::string_view path, std::string_view data, WriteStep* failed) {
  const std::string name(path);
  *failed = WriteStep::kCreate;
  platform::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return sys::LastError("open", name);
  // The creation mode passes through the umask; the file is the owner's
  // whatever the umask says.
  *failed = WriteStep::kMode;
  if (::fchmod(fd.get(), 0600) != 0) return sys::LastError("fchmod", name);
  *failed = WriteStep::kWrite;
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd.get(), data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return sys::LastError("write", name);
    }
    data.remove_prefix(static_cast<size_t>(wrote));
  }
  *failed = WriteStep::kSync;
  if (::fsync(fd.get()) != 0) return sys::LastError("fsync", name);
  *failed = WriteStep::kClose;
  if (::close(fd.Release()) != 0) return sys::LastError("close", name);
  return Error();
}

bool TransientRegistrationError(const Error&) { return false; }

}  // namespace instance_files_detail
}  // namespace lv::desktop
