// What every test program shares: a temporary folder per test, the test
// program's own path, and assertions on lv::Error and lv::Result that show a
// failure's message once.
//
//   ASSERT_OK(fs::WriteFile(path, "x"));             // an Error or a Result
//   ASSIGN_OR_FAIL(std::string text, fs::ReadFile(path));
//   EXPECT_OK(conn.Close());
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"

namespace lv::testing {

// A new folder in the system's temporary folder, removed with everything in
// it when the object goes. Failing to make it fails the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` below the folder (not made).
  std::string Join(std::string_view rel) const;
  // Writes `content` to `rel` below the folder, making its folders first.
  std::string File(std::string_view rel, std::string_view content = "x") const;
  // Makes the folder `rel` below the folder, with its parents.
  std::string Dir(std::string_view rel) const;

 private:
  std::string path_;
};

// The running test program's absolute path, and the folder it is in (where
// the build puts the helper programs next to it). Failing to find it fails
// the test and gives "".
std::string TestProgramPath();
std::string TestProgramDir();

// The source tree's root (tests read their fixtures from it).
std::string SourceDir();

// Whether the Windows build runs under Wine rather than on Windows (false
// in the native build): Wine leaves out a few things a test may check.
bool UnderWine();

// Whether only the owner may use the file. Wine keeps no access lists of
// its own, so there the check is left to the native and Windows runs.
::testing::AssertionResult IsOwnerOnly(const std::string& file);

// Success, or a failure that carries the error's message.
::testing::AssertionResult IsOk(const Error& err);
template <class T>
::testing::AssertionResult IsOk(const Result<T>& result) {
  return IsOk(result.error());
}

namespace internal {
// For ASSERT_PRED_FORMAT1: names the expression and the error once.
::testing::AssertionResult OkFormat(const char* expr, const Error& err);
template <class T>
::testing::AssertionResult OkFormat(const char* expr, const Result<T>& result) {
  return OkFormat(expr, result.error());
}
}  // namespace internal

}  // namespace lv::testing

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::lv::testing::internal::OkFormat, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::lv::testing::internal::OkFormat, expr)

// `ASSIGN_OR_FAIL(auto x, Compute());` declares x from a Result's value, or
// ends the test (as ASSERT_* does) with the Result's error. Usable where
// ASSERT_* is: a test body or a function returning void.
#define ASSIGN_OR_FAIL(lhs, expr) LV_TESTING_ASSIGN_OR_FAIL(LV_CONCAT(lv_test_result_, __LINE__), lhs, expr)
#define LV_TESTING_ASSIGN_OR_FAIL(tmp, lhs, expr)                                             \
  auto tmp = (expr);                                                                          \
  GTEST_ASSERT_(::lv::testing::internal::OkFormat(#expr, tmp.error()), GTEST_FATAL_FAILURE_); \
  lhs = std::move(tmp).value()
