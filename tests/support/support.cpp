/*
 * Gives the tests temporary folders, paths and checks that report through GoogleTest. TempDir
 * makes its folder when constructed and removes it when destroyed, and File and Dir build on Join
 * to fill it. The OkFormat overloads for Error and Result meet in the one defined here, so
 * EXPECT_OK and ASSERT_OK word a failure alike.
 */
#include "support/support.h"

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::testing {

TempDir::TempDir() {
  Result<std::string> made = fs::MakeTempDir("lv-test-");
  EXPECT_OK(made);
  if (made.ok()) path_ = std::move(made).value();
}

TempDir::~TempDir() {
  // The path is empty when the folder could not be made. That has failed the test already, and
  // there is nothing to remove.
  if (path_.empty()) return;
  // On Windows a file stays locked for a moment after the program that had
  // it open has ended (more so under Wine on a busy machine): try again for
  // a few seconds before calling it a failure.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Error err = fs::RemoveAll(path_);
  while (err && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = fs::RemoveAll(path_);
  }
  // Reports the last try only; earlier failures do not count once a removal succeeds.
  EXPECT_OK(err);
}

std::string TempDir::Join(std::string_view rel) const { return path::Join({path_, rel}); }

std::string TempDir::File(std::string_view rel, std::string_view content) const {
  const std::string full = Join(rel);
  // Makes the parents of rel first, so "a/b.txt" works in an empty folder.
  EXPECT_OK(fs::MkdirAll(path::Dir(full), 0700));
  EXPECT_OK(fs::WriteFile(full, content));
  return full;
}

std::string TempDir::Dir(std::string_view rel) const {
  const std::string full = Join(rel);
  EXPECT_OK(fs::MkdirAll(full, 0700));
  return full;
}

std::string TestProgramPath() {
  Result<std::string> self = sys::ExecutablePath();
  EXPECT_OK(self);
  return self.ok() ? std::move(self).value() : std::string();
}

std::string TestProgramDir() {
  const std::string self = TestProgramPath();
  // An unknown program path stays "" and is not turned into some folder by path::Dir.
  return self.empty() ? self : path::Dir(self);
}

std::string SourceDir() { return LV_SOURCE_DIR; }

::testing::AssertionResult IsOwnerOnly(const std::string& file) {
  if (UnderWine()) return ::testing::AssertionSuccess();
  Result<bool> owner_only = fs::OwnerOnly(file);
  if (!owner_only.ok()) return ::testing::AssertionFailure() << owner_only.error().message();
  if (!*owner_only) return ::testing::AssertionFailure() << file << " is readable by others";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsOk(const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << err.message();
}

namespace internal {

::testing::AssertionResult OkFormat(const char* expr, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

}  // namespace internal

}  // namespace lv::testing
