// Owner-only access for a file opened on Windows (Windows builds only):
// what fs::Access::kOwnerOnly applies, for code that creates a file by its
// own means (a new file that must not exist yet, a flush before closing).
#pragma once

#include <windows.h>

#include <string_view>

#include "base/error.h"

namespace lv::fs {

// Full control for the owner, SYSTEM and Administrators, nothing inherited.
// `file` must be open with WRITE_DAC; `path` names it in errors.
Error RestrictToOwner(HANDLE file, std::string_view path);

}  // namespace lv::fs
