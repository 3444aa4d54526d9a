/*
 * Runs the shared test helpers on known successes and failures and checks what they report.
 * Expected failures run inside an interceptor that collects them in an array, so the test can
 * inspect their number, kind and text without failing itself. The other tests cover values passed
 * through the macros, the life of a temporary folder, the owner-only check and the paths of the
 * running program.
 */
#include "support/support.h"

#include <memory>

#include <gtest/gtest-spi.h>

#include "platform/fs.h"
#include "platform/path.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace lv::testing {
namespace {

// Collects the failures that `body` reports, without failing this test.
void Intercept(void (*body)(), ::testing::TestPartResultArray* failures) {
  ::testing::ScopedFakeTestPartResultReporter reporter(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, failures);
  body();
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Error Fail() { return NewError("the disk is on fire"); }

// The value is move-only, so a macro that copied it out of the result would not compile here.
Result<std::unique_ptr<int>> Make(bool fail) {
  if (fail) return Fail();
  return std::make_unique<int>(7);
}

// Kept at namespace scope because the test bodies are captureless lambdas passed as plain function
// pointers, which cannot refer to a local flag.
bool reached_after_failure = false;

TEST(Support, FailedResultShowsItsErrorOnceAndStopsTheTest) {
  struct Case {
    const char* name;
    void (*body)();
    bool fatal;
    const char* expr;  // named in the failure
  } cases[] = {
      {"ASSERT_OK on an Error",
       [] {
         ASSERT_OK(Fail());
         reached_after_failure = true;
       },
       true, "Fail()"},
      {"ASSERT_OK on a Result",
       [] {
         ASSERT_OK(Make(true));
         reached_after_failure = true;
       },
       true, "Make(true)"},
      {"ASSIGN_OR_FAIL",
       [] {
         ASSIGN_OR_FAIL(std::unique_ptr<int> value, Make(true));
         reached_after_failure = value != nullptr;
       },
       true, "Make(true)"},
      {"EXPECT_OK", [] { EXPECT_OK(Make(true)); }, false, "Make(true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reached_after_failure = false;
    ::testing::TestPartResultArray failures;
    Intercept(c.body, &failures);
    // Fatal, since GetTestPartResult(0) aborts the program when the array is empty.
    ASSERT_EQ(failures.size(), 1);
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(0);
    EXPECT_EQ(failure.fatally_failed(), c.fatal);
    EXPECT_EQ(Count(failure.message(), "the disk is on fire"), 1u) << failure.message();
    EXPECT_NE(std::string_view(failure.message()).find(c.expr), std::string_view::npos) << failure.message();
    EXPECT_FALSE(reached_after_failure);
  }
}

TEST(Support, SuccessPassesTheValueOn) {
  ASSIGN_OR_FAIL(std::unique_ptr<int> value, Make(false));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
  EXPECT_OK(Error());
  ASSERT_OK(Make(false));
}

TEST(Support, TempDirHoldsFilesAndGoesWithThem) {
  std::string root;
  {
    TempDir dir;
    // Copied out because the path is needed after dir is destroyed at the end of this block.
    root = dir.path();
    ASSERT_FALSE(root.empty());
    const std::string file = dir.File("a/b/c.txt", "content");
    EXPECT_EQ(file, path::Join({root, "a", "b", "c.txt"}));
    ASSIGN_OR_FAIL(std::string text, fs::ReadFile(file));
    EXPECT_EQ(text, "content");
    ASSIGN_OR_FAIL(fs::FileInfo info, fs::Stat(dir.Dir("d/e")));
    EXPECT_TRUE(info.is_directory);
  }
  EXPECT_TRUE(Is(fs::Stat(root).error(), fs::kErrNotExist)) << root;
}

TEST(Support, OwnerOnlyFilesPassAndOthersFailNamingTheFile) {
  TempDir dir;
  const std::string mine = dir.Join("mine.json");
  ASSERT_OK(fs::WriteFile(mine, "{}", fs::Access::kOwnerOnly));
  EXPECT_TRUE(IsOwnerOnly(mine));
#ifndef _WIN32
  // Access lists of a Windows temporary folder may already keep others out.
  const std::string shared = dir.File("shared.json");
  // Mode 0644 lets group and others read the file, which IsOwnerOnly must refuse.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  const ::testing::AssertionResult result = IsOwnerOnly(shared);
  EXPECT_FALSE(result);
  EXPECT_NE(std::string_view(result.message()).find(shared), std::string_view::npos) << result.message();
#endif
}

TEST(Support, TestProgramPathIsThisProgram) {
  const std::string self = TestProgramPath();
  EXPECT_EQ(path::Dir(self), TestProgramDir());
  // rfind from position 0 can match at the start alone, so this is a prefix test that also accepts
  // a name ending in .exe.
  EXPECT_EQ(path::Base(self).rfind("support_test", 0), 0u) << self;
  ASSIGN_OR_FAIL(std::string source, fs::ReadFile(path::Join({SourceDir(), "tests", "support", "support.h"})));
  EXPECT_NE(source.find("ASSIGN_OR_FAIL"), std::string::npos);
}

}  // namespace
}  // namespace lv::testing
