/*
 * Checks the lookups that turn a launcher path, PATH and per-user folders into the full path of a
 * companion program, FFmpeg or Edge. Tests build small file trees in a temporary directory and
 * compare the answer with the path the tree gave. CompanionFrom and FindFFmpegWith take their
 * inputs as arguments, so their order can be tested without touching the process. FindFFmpeg and
 * EdgePath read the real environment, so their fixtures save it before a test and put it back
 * afterwards.
 */
#include "desktop/companion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

// The lookups are asked for bare names such as "lumenvale-node" and add the suffix themselves, so
// files on disk must carry it.
std::string Exe(std::string_view base) { return std::string(base) + std::string(kExeSuffix); }

TEST(CompanionTest, BesideTheLauncherFirst) {
  testing::TempDir dir;
  const std::string launcher = dir.File("app/" + Exe("lumenvale-desktop"));
  const std::string beside = dir.File("app/" + Exe("lumenvale-node"));
  // A second copy in the other folder: without it the test would pass even if Resources were
  // searched first.
  dir.File("Resources/" + Exe("lumenvale-node"));
  ASSIGN_OR_FAIL(std::string found, CompanionFrom(launcher, "lumenvale-node"));
  EXPECT_EQ(found, beside);
}

TEST(CompanionTest, ResourcesLayoutGivesACleanPath) {
  testing::TempDir dir;
  const std::string launcher = dir.File("app/" + Exe("lumenvale-desktop"));
  const std::string node = dir.File("Resources/" + Exe("lumenvale-node"));
  ASSIGN_OR_FAIL(std::string found, CompanionFrom(launcher, "lumenvale-node"));
  EXPECT_EQ(found, node);
  // Resources is reached by going up from app, so a plain join would give app/../Resources, which
  // opens the same file but reads badly.
  EXPECT_EQ(found.find(".."), std::string::npos);
}

TEST(CompanionTest, DirectoryNamedLikeTheProgramIsPassedOver) {
  testing::TempDir dir;
  const std::string launcher = dir.File("app/" + Exe("lumenvale-desktop"));
  // The name matches exactly, so a lookup that only asked whether the path exists would return
  // this directory.
  dir.Dir("app/" + Exe("lumenvale-hub"));
  Result<std::string> missing = CompanionFrom(launcher, "lumenvale-hub");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "找不到必要元件 " + Exe("lumenvale-hub") + "；請重新安裝 Lumenvale");
  // The directory is still there, so the search has to go on past it instead of stopping at the
  // first matching name.
  const std::string hub = dir.File("Resources/" + Exe("lumenvale-hub"));
  ASSIGN_OR_FAIL(std::string found, CompanionFrom(launcher, "lumenvale-hub"));
  EXPECT_EQ(found, hub);
}

TEST(CompanionTest, OwnProgramFolder) {
  // The test program itself has no companions beside it.
  Result<std::string> found = Companion("lumenvale-no-such-companion");
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message().find("lumenvale-no-such-companion"), std::string::npos);
}

std::string NoPath(std::string_view) { return {}; }
// PathHit has no state of its own and reads its answer through this pointer. Set it before a
// search that uses PathHit, to a string that outlives that search.
std::string* path_hit = nullptr;
std::string PathHit(std::string_view file) { return file == "ffmpeg" ? *path_hit : std::string(); }

// The trees are filled from the least preferred place to the most preferred, and nothing is
// removed, so each new hit has to beat the ones found before it.
TEST(FindFFmpegTest, OrderOfThePlaces) {
  testing::TempDir dir;
  const std::string launcher = dir.File("app/" + Exe("lumenvale-desktop"));
  const std::string local = dir.Dir("local");
  std::string on_path = dir.File("path/" + Exe("ffmpeg"));
  path_hit = &on_path;
  // Spelled with .exe and not through Exe, because the WinGet places are Windows names on whatever
  // platform the test runs.
  const std::string links = dir.File("local/Microsoft/WinGet/Links/ffmpeg.exe");

  FFmpegSearch search{launcher, PathHit, local};
  EXPECT_EQ(FindFFmpegWith(search), on_path);  // PATH before the WinGet places
  const std::string resources = dir.File("Resources/" + Exe("ffmpeg"));
  EXPECT_EQ(FindFFmpegWith(search), resources);
  const std::string beside = dir.File("app/" + Exe("ffmpeg"));
  EXPECT_EQ(FindFFmpegWith(search), beside);  // the launcher's folder wins over all

  // The copies in app and Resources stay on disk; an empty launcher path alone must take both
  // folders out of the search.
  search.launcher_path.clear();  // own path unknown
  search.look_path = NoPath;
  EXPECT_EQ(FindFFmpegWith(search), links);
  search.local_app_data.clear();  // LOCALAPPDATA unset: only the launcher's folders and PATH
  EXPECT_EQ(FindFFmpegWith(search), "");
}

TEST(FindFFmpegTest, DirectoryBesideTheLauncherIsNotAProgram) {
  testing::TempDir dir;
  const std::string launcher = dir.File("app/" + Exe("lumenvale-desktop"));
  dir.Dir("app/" + Exe("ffmpeg"));
  EXPECT_EQ(FindFFmpegWith({launcher, NoPath, ""}), "");
}

// The real lookup, with PATH and LOCALAPPDATA chosen by the test.
class FindFFmpegOnPathTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA is removed so that an FFmpeg installed by WinGet on this machine cannot answer in
  // place of PATH, which the tests set themselves.
  void SetUp() override {
    saved_path_ = sys::GetEnv("PATH");
    saved_local_ = sys::GetEnv("LOCALAPPDATA");
    saved_cwd_ = std::filesystem::current_path();
    (void)sys::UnsetEnv("LOCALAPPDATA");
  }
  void TearDown() override {
    // Leave the temporary directory before dir_ is destroyed with the fixture: Windows does not
    // remove a directory that is some process's current one.
    std::filesystem::current_path(saved_cwd_);
    if (saved_path_) (void)sys::SetEnv("PATH", *saved_path_);
    if (saved_local_) (void)sys::SetEnv("LOCALAPPDATA", *saved_local_);
  }
  std::string Program(std::string_view rel) {
    const std::string file = dir_.File(rel, "#!/bin/sh\n");
    // A PATH lookup on POSIX systems takes only files that may be executed, so the owner's execute
    // bit is set.
    std::filesystem::permissions(std::filesystem::u8path(file), std::filesystem::perms::owner_all);
    return file;
  }
  testing::TempDir dir_;
  std::optional<std::string> saved_path_, saved_local_;
  std::filesystem::path saved_cwd_;
};

TEST_F(FindFFmpegOnPathTest, AbsoluteEntryIsUsed) {
  const std::string ffmpeg = Program("tools/" + Exe("ffmpeg"));
  ASSERT_FALSE(sys::SetEnv("PATH", dir_.Join("tools")));
  EXPECT_EQ(FindFFmpeg(), ffmpeg);
}

TEST_F(FindFFmpegOnPathTest, RelativeEntryIsNotTrusted) {
  Program("tools/" + Exe("ffmpeg"));
  // From here "tools" really leads to the program. Without this step the lookup would find nothing
  // anyway and the test would prove nothing.
  std::filesystem::current_path(std::filesystem::u8path(dir_.path()));
  ASSERT_FALSE(sys::SetEnv("PATH", "tools"));
  EXPECT_EQ(FindFFmpeg(), "");
}

TEST(PlatformFFmpegCandidatesTest, Locations) {
  EXPECT_TRUE(PlatformFFmpegCandidatesIn("").empty());
  testing::TempDir dir;
  std::vector<std::string> got = PlatformFFmpegCandidatesIn(dir.path());
  // Both fixed places are listed although neither file exists: the list holds places to try, not
  // hits.
  ASSERT_EQ(got.size(), 2u);  // no package holds one
  EXPECT_EQ(got[0], path::Join({dir.path(), "Microsoft", "WinGet", "Links", "ffmpeg.exe"}));
  EXPECT_EQ(got[1], path::Join({dir.path(), "Microsoft", "WindowsApps", "ffmpeg.exe"}));
  const std::string packaged = dir.File("Microsoft/WinGet/Packages/Gyan.FFmpeg/bin/FFMPEG.EXE");
  got = PlatformFFmpegCandidatesIn(dir.path());
  ASSERT_EQ(got.size(), 3u);
  // The package program comes last and keeps its spelling on disk, although the name is matched
  // without regard to case.
  EXPECT_EQ(got[2], packaged);
}

// The WinGet package walk: which trees yield a program.
TEST(WinGetPackagesTest, Walk) {
  struct Case {
    std::vector<std::string> files;  // relative to the package root
    std::string want;                // "" for none
  };
  // Depth includes the file name: a/b/c/d/bin/ffmpeg.exe has six parts and is found, one more
  // folder makes seven and is not. The z and a pair is created with z first, so an answer in
  // creation order would fail.
  const Case cases[] = {
      {{"Gyan.FFmpeg/ffmpeg-7.1/bin/FFMPEG.EXE"}, "Gyan.FFmpeg/ffmpeg-7.1/bin/FFMPEG.EXE"},  // three levels down
      {{"a/b/c/d/bin/ffmpeg.exe"}, "a/b/c/d/bin/ffmpeg.exe"},                                // six levels down
      {{"a/b/c/d/e/bin/ffmpeg.exe"}, ""},                                                    // seven: too deep
      {{"Gyan.FFmpeg/tools/ffmpeg.exe"}, ""},                                                // not in a bin folder
      {{"Gyan.FFmpeg/binaries/ffmpeg.exe"}, ""},                       // bin must be the whole name
      {{"z/bin/ffmpeg.exe", "a/bin/ffmpeg.exe"}, "a/bin/ffmpeg.exe"},  // name order
      {{"a/bin/ffmpeg.exe.bak", "b/BIN/Ffmpeg.Exe"}, "b/BIN/Ffmpeg.Exe"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so files of an earlier case cannot answer a later one.
    testing::TempDir dir;
    for (const std::string& file : c.files) dir.File("Packages/" + file);
    const std::string want = c.want.empty() ? "" : dir.Join("Packages/" + c.want);
    EXPECT_EQ(FindInWinGetPackages(dir.Join("Packages")), want) << c.files[0];
  }
  testing::TempDir empty;
  EXPECT_EQ(FindInWinGetPackages(empty.Join("missing")), "");
}

TEST(RegularFileTest, Kinds) {
  testing::TempDir dir;
  EXPECT_TRUE(RegularFile(dir.File("f")));
  EXPECT_FALSE(RegularFile(dir.Dir("d")));
  EXPECT_FALSE(RegularFile(dir.Join("missing")));
}

// A link is judged by what it points to: a link to nothing is no program
// to run, however much the link itself looks like a file.
TEST(RegularFileTest, LinksAreFollowed) {
  testing::TempDir dir;
  const std::string target = dir.File("ffmpeg-real");
  // With an error code a refused link, as on Windows without the privilege, leads to a skip and
  // not to an exception.
  std::error_code failed;
  std::filesystem::create_symlink(std::filesystem::u8path(target), std::filesystem::u8path(dir.Join("to-file")),
                                  failed);
  // Named like the program itself, so the same link serves the FFmpeg search at the end.
  const std::string dangling = dir.Join("ffmpeg" + std::string(kExeSuffix));
  if (!failed) {
    std::filesystem::create_symlink(std::filesystem::u8path(dir.Join("gone")), std::filesystem::u8path(dangling),
                                    failed);
  }
  if (failed) GTEST_SKIP() << "symbolic links cannot be made here: " << failed.message();
  EXPECT_TRUE(RegularFile(dir.Join("to-file")));
  EXPECT_FALSE(RegularFile(dangling));
  // FFmpeg "beside the launcher" that is a link to nothing is not found.
  EXPECT_EQ(FindFFmpegWith({dir.Join("launcher"), nullptr, ""}), "");
}

class EdgePathTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariables[] = {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"};
  void SetUp() override {
    for (const char* name : kVariables) saved_.push_back(sys::GetEnv(name));
  }
  void TearDown() override {
    // saved_ runs parallel to kVariables, so index i names the same variable in both. One that was
    // unset is removed again, since an empty value is not the same as none.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        (void)sys::SetEnv(kVariables[i], *saved_[i]);
      } else {
        (void)sys::UnsetEnv(kVariables[i]);
      }
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(EdgePathTest, ProgramFilesX86First) {
  testing::TempDir dir;
  const std::string x86 = dir.File("x86/Microsoft/Edge/Application/msedge.exe");
  dir.File("user/Microsoft/Edge/Application/msedge.exe");
  ASSERT_FALSE(sys::SetEnv("ProgramFiles(x86)", dir.Join("x86")));
  // This root has no Edge below it, so once the first variable is gone the search must pass over
  // it to reach the user's folder.
  ASSERT_FALSE(sys::SetEnv("ProgramFiles", dir.Join("none")));
  ASSERT_FALSE(sys::SetEnv("LocalAppData", dir.Join("user")));
  EXPECT_EQ(EdgePath(), x86);
  ASSERT_FALSE(sys::UnsetEnv("ProgramFiles(x86)"));
  EXPECT_EQ(EdgePath(), dir.Join("user/Microsoft/Edge/Application/msedge.exe"));
  ASSERT_FALSE(sys::SetEnv("LocalAppData", dir.Join("none")));
  EXPECT_EQ(EdgePath(), "");
}

}  // namespace
}  // namespace lv::desktop
