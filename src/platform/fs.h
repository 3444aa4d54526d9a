// Files and folders, with UTF-8 paths on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/syserror.h"

namespace lv::fs {

// Wrapped by every error about a path that does not exist.
using sys::kErrNotExist;

Result<std::string> ReadFile(std::string_view path);

enum class Access {
  kDefault,    // 0644, or the folder's inherited access on Windows
  kOwnerOnly,  // 0600; on Windows an access list of the owner, SYSTEM and
               // Administrators only, applied also when the file existed
};

// Creates or truncates `path` and writes `data` whole.
Error WriteFile(std::string_view path, std::string_view data, Access access = Access::kDefault);

// Writes a sibling temporary file and renames it over `path`, so readers
// see the old or the new content, never a mix.
Error WriteFileAtomic(std::string_view path, std::string_view data, Access access = Access::kDefault);

// Appends to `path`, creating it when missing.
Error AppendFile(std::string_view path, std::string_view data, Access access = Access::kDefault);

// Creates `path` and its missing parents (`mode` applies on POSIX).
Error MkdirAll(std::string_view path, int mode);

struct FileInfo {
  bool is_regular = false;
  bool is_directory = false;
  uint64_t size = 0;
  bool is_link = false;  // Lstat only
};
// What `path` names, links followed: a link describes its target, and a
// link to nothing does not exist (kErrNotExist).
Result<FileInfo> Stat(std::string_view path);
// The path itself, a link not followed (is_link set, nothing else).
Result<FileInfo> Lstat(std::string_view path);

// Whether the file's access is limited to its owner (0600 on POSIX; on
// Windows no access entry for anyone but the owner, SYSTEM and
// Administrators).
Result<bool> OwnerOnly(std::string_view path);

Error Remove(std::string_view path);
Error Rename(std::string_view from, std::string_view to);  // replaces `to`
// Removes `path` and everything below it; a missing path is no error. A
// link is removed, never what it points to.
Error RemoveAll(std::string_view path);
// A new, empty folder in the system's temporary folder.
Result<std::string> MakeTempDir(std::string_view prefix);
Result<std::vector<std::string>> ReadDir(std::string_view path);  // names, sorted
Result<std::string> CurrentDir();
// `path` made absolute against the current folder and cleaned. On Windows
// by the system's own rule, so that "\data" takes the current drive and
// "D:data" the current folder of drive D.
Result<std::string> Absolute(std::string_view path);

}  // namespace lv::fs
