#include "platform/fs.h"

#include <gtest/gtest.h>

#include "platform/path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lv::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MakeTempDir("lv-fs-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    root_ = *dir;
  }
  void TearDown() override { EXPECT_TRUE(RemoveAll(root_).ok()); }
  std::string At(std::initializer_list<std::string_view> parts) {
    std::string p = root_;
    for (auto part : parts) p = path::Join({p, part});
    return p;
  }
  std::string root_;
};

TEST_F(FsTest, WriteReadWithNonAsciiPathsAndNestedFolders) {
  const std::string dir = At({"王小明", "資料", "深"});
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());  // existing is fine
  const std::string file = path::Join({dir, "設定.json"});
  ASSERT_TRUE(WriteFile(file, "第一").ok());
  ASSERT_TRUE(WriteFile(file, "二").ok());  // truncates
  EXPECT_EQ(*ReadFile(file), "二");
  ASSERT_TRUE(AppendFile(file, "三").ok());
  EXPECT_EQ(*ReadFile(file), "二三");
  Result<FileInfo> info = Stat(file);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->size, 6u);
  EXPECT_TRUE(Stat(dir)->is_directory);
  EXPECT_EQ(*ReadDir(At({"王小明"})), std::vector<std::string>{"資料"});
}

TEST_F(FsTest, MissingPathsAreRecognisable) {
  const std::string missing = At({"nope", "x.json"});
  Result<std::string> read = ReadFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), ErrNotExist)) << read.error().message();
  EXPECT_NE(read.error().message().find("x.json"), std::string::npos);
  EXPECT_TRUE(Is(Stat(missing).error(), ErrNotExist));
  EXPECT_TRUE(Is(WriteFile(missing, "x"), ErrNotExist));
  EXPECT_TRUE(RemoveAll(missing).ok());
}

// Wine keeps no access lists of its own: it derives them from the Unix
// file mode, so what SetSecurityInfo wrote cannot be read back there.
bool UnderWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST_F(FsTest, OwnerOnlyAppliesOnCreateAndOnRewrite) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not store file access lists; checked on POSIX and real Windows";
  const std::string fresh = At({"fresh.json"});
  ASSERT_TRUE(WriteFile(fresh, "{}", Access::kOwnerOnly).ok());
  Result<bool> owner_only = OwnerOnly(fresh);
  ASSERT_TRUE(owner_only.ok()) << owner_only.error().message();
  EXPECT_TRUE(*owner_only);

  const std::string existing = At({"existing.json"});
  ASSERT_TRUE(WriteFile(existing, "old").ok());
  ASSERT_TRUE(WriteFile(existing, "{\"token\":\"s\"}", Access::kOwnerOnly).ok());
  EXPECT_TRUE(*OwnerOnly(existing));
  EXPECT_EQ(*ReadFile(existing), "{\"token\":\"s\"}");
}

TEST_F(FsTest, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  const std::string file = At({"state.json"});
  ASSERT_TRUE(WriteFileAtomic(file, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(file, "two", Access::kOwnerOnly).ok());
  EXPECT_EQ(*ReadFile(file), "two");
  EXPECT_EQ(*ReadDir(root_), std::vector<std::string>{"state.json"});
}

TEST_F(FsTest, AbsoluteAndRename) {
  Result<std::string> here = CurrentDir();
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*Absolute("a/../b"), path::Join({*here, "b"}));
  EXPECT_EQ(*Absolute(root_), path::Clean(root_));
  const std::string from = At({"a"}), to = At({"b"});
  ASSERT_TRUE(WriteFile(from, "1").ok());
  ASSERT_TRUE(WriteFile(to, "2").ok());
  ASSERT_TRUE(Rename(from, to).ok());
  EXPECT_EQ(*ReadFile(to), "1");
  EXPECT_TRUE(Is(Stat(from).error(), ErrNotExist));
}

}  // namespace
}  // namespace lv::fs
