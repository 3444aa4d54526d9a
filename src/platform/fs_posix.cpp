/*
 * Implements the file calls on POSIX. Paths arrive as string views and are copied into strings
 * first, since the system calls need a terminating NUL. Failures are built from errno through
 * PathError, so nothing that could change errno may run between a failed call and that helper.
 * Writing and appending share WriteWithFlags and differ in one open flag.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/posix/unique_fd.h"
#include "platform/syserror.h"

namespace lv::fs {
namespace {

using platform::UniqueFd;

Error PathError(const char* call, std::string_view p) { return sys::LastError(call, std::string(p)); }

Error WriteAll(int fd, std::string_view data, std::string_view p) {
  while (!data.empty()) {
    // write may accept fewer bytes than offered, so the loop drops what was taken and offers the
    // rest. An interrupted call wrote nothing and is repeated.
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", p);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error WriteWithFlags(std::string_view p, std::string_view data, Access access, int flags) {
  const std::string name(p);
  // The process's umask can narrow this mode further when the file is created.
  const mode_t mode = access == Access::kOwnerOnly ? 0600 : 0644;
  UniqueFd fd(open(name.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", p);
  // The creation mode does not apply to a file that already existed.
  if (access == Access::kOwnerOnly && fchmod(fd.get(), 0600) != 0) return PathError("chmod", p);
  // The mode is tightened before this point, so no new content goes into an existing file while it
  // still has wider access.
  Error err = WriteAll(fd.get(), data, p);
  // A write can still fail at the close; that is the write's failure.
  if (close(fd.Release()) != 0 && !err) err = PathError("close", p);
  return err;
}

}  // namespace

Result<std::string> ReadFile(std::string_view p) {
  const std::string name(p);
  const UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", p);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", p);
    }
    // Zero bytes means the end of the file. Reading up to it, rather than to a size asked for
    // beforehand, also works for files that report no size.
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Error WriteFile(std::string_view p, std::string_view data, Access access) {
  return WriteWithFlags(p, data, access, O_TRUNC);
}

Error AppendFile(std::string_view p, std::string_view data, Access access) {
  return WriteWithFlags(p, data, access, O_APPEND);
}

Error MkdirAll(std::string_view p, int mode) {
  struct stat info {};
  const std::string name(p);
  if (stat(name.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Error();
    // stat succeeded and left no useful errno, so the reason is set by hand for PathError to pick
    // up.
    errno = ENOTDIR;
    return PathError("mkdir", p);
  }
  const std::string parent = path::Dir(p);
  // Parents are made first, from the top down: for "/a/b/c" with only "/a" present, "/a/b" is
  // created before "/a/b/c". Comparing with the name itself ends the recursion when there is no
  // higher parent.
  if (parent != name && parent != "." && parent != "/") LV_TRY(MkdirAll(parent, mode));
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (mkdir(name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return PathError("mkdir", p);
  return Error();
}

Result<FileInfo> Stat(std::string_view p) {
  struct stat info {};
  if (stat(std::string(p).c_str(), &info) != 0) return PathError("stat", p);
  return FileInfo{S_ISREG(info.st_mode), S_ISDIR(info.st_mode), static_cast<uint64_t>(info.st_size)};
}

Result<FileInfo> Lstat(std::string_view p) {
  struct stat info {};
  if (lstat(std::string(p).c_str(), &info) != 0) return PathError("lstat", p);
  // Returned early so that a link is not reported as a file or folder, which RemoveAll relies on
  // to avoid descending through it.
  if (S_ISLNK(info.st_mode)) return FileInfo{false, false, 0, true};
  return FileInfo{S_ISREG(info.st_mode), S_ISDIR(info.st_mode), static_cast<uint64_t>(info.st_size)};
}

Result<bool> OwnerOnly(std::string_view p) {
  struct stat info {};
  if (stat(std::string(p).c_str(), &info) != 0) return PathError("stat", p);
  // Any permission bit for group or others fails the test: 0640 leaves 0040, while 0600 and 0400
  // leave 0.
  return (info.st_mode & 0077) == 0;
}

Error Remove(std::string_view p) {
  const std::string name(p);
  if (unlink(name.c_str()) == 0) return Error();
  // Linux answers EISDIR when unlink is given a folder. rmdir then removes it if it is empty;
  // otherwise its errno is the one reported.
  if (errno == EISDIR && rmdir(name.c_str()) == 0) return Error();
  return PathError("remove", p);
}

Error Rename(std::string_view from, std::string_view to) {
  if (rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return PathError("rename", std::string(from) + " " + std::string(to));
  }
  return Error();
}

Result<std::vector<std::string>> ReadDir(std::string_view p) {
  DIR* dir = opendir(std::string(p).c_str());
  if (dir == nullptr) return PathError("opendir", p);
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  // readdir returns entries in no set order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters inside this string, so
  // after the call it holds the real folder name.
  std::string pattern = path::Join({base && *base ? base : "/tmp", std::string(prefix) + "XXXXXX"});
  if (mkdtemp(pattern.data()) == nullptr) return PathError("mkdtemp", pattern);
  return pattern;
}

Result<std::string> CurrentDir() {
  char buffer[PATH_MAX + 1];
  if (getcwd(buffer, sizeof buffer) == nullptr) return sys::LastError("getcwd");
  return std::string(buffer);
}

Result<std::string> Absolute(std::string_view p) {
  if (path::IsAbs(p)) return path::Clean(p);
  LV_ASSIGN_OR_RETURN(std::string here, CurrentDir());
  return path::Join({here, p});
}

}  // namespace lv::fs
