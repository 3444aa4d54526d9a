// Registrations against Windows's sharing rules: a file that another
// process holds without sharing is retried for about half a second, then
// treated as unreadable (no stop helper) or reported, never deleted.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "desktop/instance_files.h"
#include "platform/fs.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

// Opens `path` for reading and shares nothing, as an antivirus scanner or
// a careless reader might.
platform::UniqueHandle HoldExclusively(const std::string& path) {
  return platform::UniqueHandle(
      CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(StopHelperWin32Test, AFileHeldWithoutSharingIsNotAHelper) {
  lv::testing::TempDir dir;
  constexpr Pid kNamed = 4100;
  const std::string file = DesktopStopHelperPath(dir.path(), kNamed);
  ASSERT_OK(fs::WriteFile(
      file, EncodeDesktopStopHelperRegistration({kNamed, "127.0.0.1:1", "00112233445566778899aabbccddeeff"})));
  platform::UniqueHandle held = HoldExclusively(file);
  ASSERT_TRUE(held.valid());
  ASSIGN_OR_FAIL(bool registered, IsRegisteredDesktopStopHelper(dir.path(), kNamed));
  EXPECT_FALSE(registered);
  EXPECT_TRUE(fs::Stat(file).ok());
}

TEST(StopHelperWin32Test, UnregisterReportsAFileItCannotRead) {
  lv::testing::TempDir dir;
  ASSIGN_OR_FAIL(std::unique_ptr<DesktopStopHelper> helper, RegisterDesktopStopHelper(dir.path()));
  const std::string file = DesktopStopHelperPath(dir.path(), OwnPid());
  {
    platform::UniqueHandle held = HoldExclusively(file);
    ASSERT_TRUE(held.valid());
    Error err = helper->Unregister();
    EXPECT_TRUE(err.message().starts_with(Sprintf("讀取停止工具 PID %d 登記以便清理：", OwnPid()))) << err.message();
    EXPECT_TRUE(fs::Stat(file).ok());
  }
  // Once the reader has let go, the registration is this process's and goes.
  EXPECT_OK(helper->Unregister());
  EXPECT_FALSE(fs::Stat(file).ok());
}

}  // namespace
}  // namespace lv::desktop
