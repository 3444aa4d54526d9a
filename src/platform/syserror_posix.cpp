#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/syserror.h"

namespace lv::sys {

namespace detail {
Error KindOfCode(int64_t code) {
  switch (code) {
    case ENOENT: return kErrNotExist;
    case EEXIST:
    case ENOTEMPTY: return kErrExist;
    case EACCES:
    case EPERM: return kErrPermission;
    default: return Error();
  }
}
}  // namespace detail

namespace {
// strerror_r comes in two forms: GNU returns the text (which may or may
// not be in the buffer), XSI fills the buffer and returns a status.
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* StrerrorResult(int status, const char* buffer) { return status == 0 ? buffer : nullptr; }
}  // namespace

std::string SystemErrorText(int64_t code) {
  char buffer[256] = {};
  const char* text = StrerrorResult(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return Sprintf("errno %d", code);
  return text;
}

Error LastError(std::string call, std::string subject) {
  const int code = errno;
  return CodeError(std::move(call), std::move(subject), code);
}

}  // namespace lv::sys
