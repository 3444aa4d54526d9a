// A temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::testing {

class TempDir {
 public:
  TempDir() {
    uint8_t random[8];
    (void)sys::RandomBytes(random);
    std::string name = "lv-desktop-";
    for (uint8_t b : random) name += "0123456789abcdef"[b & 15];
    path_ = path::Join({std::filesystem::temp_directory_path().string(), name});
    (void)fs::MkdirAll(path_, 0700);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const { return path::Join({path_, rel}); }

  // Creates the file (and its folders) with `content`.
  std::string File(std::string_view rel, std::string_view content = "x") const {
    const std::string full = Join(rel);
    (void)fs::MkdirAll(path::Dir(full), 0700);
    (void)fs::WriteFile(full, content);
    return full;
  }
  std::string Dir(std::string_view rel) const {
    const std::string full = Join(rel);
    (void)fs::MkdirAll(full, 0700);
    return full;
  }

 private:
  std::string path_;
};

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Whether only the owner may use the file. Wine keeps no access lists of
// its own, so there the check is left to the native and Windows runs.
inline ::testing::AssertionResult IsOwnerOnly(const std::string& file) {
  if (UnderWine()) return ::testing::AssertionSuccess();
  Result<bool> owner_only = fs::OwnerOnly(file);
  if (!owner_only.ok()) return ::testing::AssertionFailure() << owner_only.error().message();
  if (!*owner_only) return ::testing::AssertionFailure() << file << " is readable by others";
  return ::testing::AssertionSuccess();
}

}  // namespace lv::testing
