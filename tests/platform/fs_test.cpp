#include "platform/fs.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/path.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lv::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  std::string At(std::initializer_list<std::string_view> parts) {
    std::string p = root_;
    for (auto part : parts) p = path::Join({p, part});
    return p;
  }
  testing::TempDir dir_;
  const std::string root_ = dir_.path();
};

TEST_F(FsTest, WriteReadWithNonAsciiPathsAndNestedFolders) {
  const std::string dir = At({"王小明", "資料", "深"});
  ASSERT_OK(MkdirAll(dir, 0755));
  ASSERT_OK(MkdirAll(dir, 0755));  // existing is fine
  const std::string file = path::Join({dir, "設定.json"});
  ASSERT_OK(WriteFile(file, "第一"));
  ASSERT_OK(WriteFile(file, "二"));  // truncates
  EXPECT_EQ(*ReadFile(file), "二");
  ASSERT_OK(AppendFile(file, "三"));
  EXPECT_EQ(*ReadFile(file), "二三");
  ASSIGN_OR_FAIL(FileInfo info, Stat(file));
  EXPECT_TRUE(info.is_regular);
  EXPECT_EQ(info.size, 6u);
  EXPECT_TRUE(Stat(dir)->is_directory);
  EXPECT_EQ(*ReadDir(At({"王小明"})), std::vector<std::string>{"資料"});
}

TEST_F(FsTest, MissingPathsAreRecognisable) {
  const std::string missing = At({"nope", "x.json"});
  Result<std::string> read = ReadFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), kErrNotExist)) << read.error().message();
  EXPECT_NE(read.error().message().find("x.json"), std::string::npos);
  EXPECT_TRUE(Is(Stat(missing).error(), kErrNotExist));
  EXPECT_TRUE(Is(WriteFile(missing, "x"), kErrNotExist));
  EXPECT_OK(RemoveAll(missing));
}

// Wine keeps no access lists of its own: it derives them from the Unix
// file mode, so what SetSecurityInfo wrote cannot be read back there.
TEST_F(FsTest, OwnerOnlyAppliesOnCreateAndOnRewrite) {
  if (testing::UnderWine()) GTEST_SKIP() << "Wine does not store file access lists; checked on POSIX and real Windows";
  const std::string fresh = At({"fresh.json"});
  ASSERT_OK(WriteFile(fresh, "{}", Access::kOwnerOnly));
  ASSIGN_OR_FAIL(bool owner_only, OwnerOnly(fresh));
  EXPECT_TRUE(owner_only);

  const std::string existing = At({"existing.json"});
  ASSERT_OK(WriteFile(existing, "old"));
  ASSERT_OK(WriteFile(existing, "{\"token\":\"s\"}", Access::kOwnerOnly));
  EXPECT_TRUE(*OwnerOnly(existing));
  EXPECT_EQ(*ReadFile(existing), "{\"token\":\"s\"}");
}

TEST_F(FsTest, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  const std::string file = At({"state.json"});
  ASSERT_OK(WriteFileAtomic(file, "one"));
  ASSERT_OK(WriteFileAtomic(file, "two", Access::kOwnerOnly));
  EXPECT_EQ(*ReadFile(file), "two");
  EXPECT_EQ(*ReadDir(root_), std::vector<std::string>{"state.json"});
}

TEST_F(FsTest, AbsoluteAndRename) {
  ASSIGN_OR_FAIL(std::string here, CurrentDir());
  EXPECT_EQ(*Absolute("a/../b"), path::Join({here, "b"}));
  EXPECT_EQ(*Absolute(root_), path::Clean(root_));
  const std::string from = At({"a"}), to = At({"b"});
  ASSERT_OK(WriteFile(from, "1"));
  ASSERT_OK(WriteFile(to, "2"));
  ASSERT_OK(Rename(from, to));
  EXPECT_EQ(*ReadFile(to), "1");
  EXPECT_TRUE(Is(Stat(from).error(), kErrNotExist));
}

// A symbolic link at `link` to `target`; false where links cannot be made
// (Windows without the privilege or developer mode, older Wine).
bool MakeSymlink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const std::u16string from = Utf8ToUtf16(link), to = Utf8ToUtf16(target);
  return CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(from.c_str()),
                             reinterpret_cast<const wchar_t*>(to.c_str()), kAllowUnprivileged) != 0;
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// Stat describes what a link points to, as stat() does: a link to a file is
// a file, a link to nothing is nothing.
TEST_F(FsTest, StatFollowsLinks) {
  const std::string file = At({"target.txt"});
  ASSERT_OK(WriteFile(file, "12345"));
  const std::string to_file = At({"to-file"}), dangling = At({"dangling"});
  if (!MakeSymlink(file, to_file) || !MakeSymlink(At({"gone.txt"}), dangling)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  Result<FileInfo> info = Stat(to_file);
  if (!info.ok() && testing::UnderWine())
    GTEST_SKIP() << "Wine makes links that do not resolve: " << info.error().message();
  ASSERT_OK(info);
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->size, 5u);
  Result<FileInfo> broken = Stat(dangling);
  ASSERT_FALSE(broken.ok()) << "a link to nothing was described as " << (broken->is_regular ? "a file" : "something");
  EXPECT_TRUE(Is(broken.error(), kErrNotExist)) << broken.error().message();
  // The link itself, not followed.
  ASSIGN_OR_FAIL(FileInfo link, Lstat(dangling));
  EXPECT_TRUE(link.is_link);
  EXPECT_FALSE(link.is_regular);
  EXPECT_FALSE(Lstat(file)->is_link);
}

// Removing a folder that holds a link to another folder removes the link,
// not the other folder's contents.
TEST_F(FsTest, RemoveAllRemovesLinksNotWhatTheyPointTo) {
  ASSIGN_OR_FAIL(std::string outside, MakeTempDir("lv-fs-outside-"));
  const std::string keep = path::Join({outside, "keep.txt"});
  ASSERT_OK(WriteFile(keep, "mine"));
  ASSERT_OK(MkdirAll(At({"sub"}), 0755));
  const bool linked = MakeSymlink(outside, At({"sub", "to-dir"})) && MakeSymlink(keep, At({"sub", "to-file"}));
  if (linked) {
    EXPECT_OK(RemoveAll(At({"sub"})));
    EXPECT_TRUE(Is(Lstat(At({"sub"})).error(), kErrNotExist));
    EXPECT_EQ(*ReadFile(keep), "mine");
  }
  ASSERT_OK(RemoveAll(outside));
  if (!linked) GTEST_SKIP() << "symbolic links cannot be made here";
}

#ifdef _WIN32
// Restores the current folder when the test ends.
class CurrentDirScope {
 public:
  explicit CurrentDirScope(const std::string& dir) : saved_(*CurrentDir()) { Enter(dir); }
  ~CurrentDirScope() { Enter(saved_); }
  static bool Enter(const std::string& dir) {
    const std::u16string wide = Utf8ToUtf16(dir);
    return SetCurrentDirectoryW(reinterpret_cast<const wchar_t*>(wide.c_str())) != 0;
  }

 private:
  std::string saved_;
};

// Paths that are relative in one way only: to the current drive, or to the
// current folder of a drive. Joining them to the current folder as text
// makes "C:\here\Lumenvale" or "C:\here\C:data".
TEST_F(FsTest, AbsoluteFollowsTheWindowsRules) {
  CurrentDirScope in_root(root_);
  ASSERT_EQ(*CurrentDir(), root_);
  const std::string drive = root_.substr(0, 2);  // "C:"
  ASSERT_EQ(drive[1], ':');
  const char other = drive[0] == 'Q' ? 'R' : 'Q';  // a drive with no current folder of its own
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\\Lumenvale", drive + "\\Lumenvale"},
      {"\\Lumenvale\\data\\", drive + "\\Lumenvale\\data"},
      {drive + "data", root_ + "\\data"},
      {drive + "data\\..\\other", root_ + "\\other"},
      {std::string(1, other) + ":data", std::string(1, other) + ":\\data"},
      {"data", root_ + "\\data"},
      {drive + "\\x\\..\\y", drive + "\\y"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Absolute(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}
#endif

}  // namespace
}  // namespace lv::fs
