/*
 * Checks how native error codes become errors: the message text, the code and call kept in
 * SysError, and the match with portable kinds such as kErrNotExist. The constants below map four
 * situations to Windows error codes or errno values, so the same tests run on both.
 */
#include "platform/syserror.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lv::sys {
namespace {

#ifdef _WIN32
constexpr int64_t kNotFound = ERROR_FILE_NOT_FOUND;
constexpr int64_t kDenied = ERROR_ACCESS_DENIED;
constexpr int64_t kExists = ERROR_ALREADY_EXISTS;
constexpr int64_t kOther = ERROR_INVALID_PARAMETER;
#else
constexpr int64_t kNotFound = ENOENT;
constexpr int64_t kDenied = EACCES;
constexpr int64_t kExists = EEXIST;
constexpr int64_t kOther = EINVAL;
#endif

TEST(SysErrorTest, MessageNamesCallSubjectAndSystemText) {
  Error err = CodeError("open", "/no/such/file", kNotFound);
  const std::string text = SystemErrorText(kNotFound);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(err.message(), "open /no/such/file: " + text);
  // With an empty subject the space before it goes too, giving "socket: " and not "socket : ".
  EXPECT_EQ(CodeError("socket", "", kOther).message(), "socket: " + SystemErrorText(kOther));

  const SysError* info = As<SysError>(err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->call(), "open");
  EXPECT_EQ(info->code(), kNotFound);
}

TEST(SysErrorTest, TextHasNoTrailingWhitespace) {
  for (int64_t code : {kNotFound, kDenied, kExists, kOther}) {
    const std::string text = SystemErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    // The cast is needed because isspace is undefined for negative values, which non-ASCII bytes
    // become where char is signed.
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << "[" << text << "]";
  }
}

TEST(SysErrorTest, UnknownCodeStillHasText) { EXPECT_FALSE(SystemErrorText(0x7ffffff0).empty()); }

TEST(SysErrorTest, KindsAreRecognisedByIdentity) {
  struct Case {
    int64_t code;
    const Error* kind;
  } cases[] = {{kNotFound, &kErrNotExist}, {kExists, &kErrExist}, {kDenied, &kErrPermission}, {kOther, nullptr}};
  // Each code is tried against all three kinds, so a match with a wrong kind fails too; kOther,
  // with nullptr, must match none.
  for (const Case& c : cases) {
    Error err = CodeError("call", "x", c.code);
    for (const Error* kind : {&kErrNotExist, &kErrExist, &kErrPermission}) {
      EXPECT_EQ(Is(err, *kind), kind == c.kind) << err.message() << " / " << kind->message();
    }
  }
}

TEST(SysErrorTest, LastErrorReadsTheThreadsCode) {
#ifdef _WIN32
  SetLastError(ERROR_FILE_NOT_FOUND);
#else
  errno = ENOENT;
#endif
  // Nothing may run between setting the code and this call, since other calls can overwrite the
  // thread's last error.
  Error err = LastError("stat", "x");
  EXPECT_EQ(As<SysError>(err)->code(), kNotFound);
  EXPECT_TRUE(Is(err, kErrNotExist));
}

}  // namespace
}  // namespace lv::sys
