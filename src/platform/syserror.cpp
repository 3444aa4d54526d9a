/*
 * Turns a failed call into an Error that carries the call, its subject and the code. The
 * constructor fetches the system's text at once, message() joins the parts, and causes() asks the
 * platform's KindOfCode for a sentinel.
 */
#include "platform/syserror.h"

#include <memory>
#include <utility>

namespace lv::sys {

const Error kErrNotExist = NewError("file does not exist");
const Error kErrExist = NewError("file already exists");
const Error kErrPermission = NewError("permission denied");

namespace detail {
// The sentinel above that a code belongs to, or success (per platform).
Error KindOfCode(int64_t code);
}  // namespace detail

SysError::SysError(std::string call, std::string subject, int64_t code)
    : call_(std::move(call)), subject_(std::move(subject)), code_(code), text_(SystemErrorText(code)) {}

std::string SysError::message() const {
  std::string text = call_;
  if (!subject_.empty()) {
    text += ' ';
    text += subject_;
  }
  text += ": ";
  text += text_;
  return text;
}

std::vector<Error> SysError::causes() const {
  // An empty Error tests false, so a code of no known kind has no cause.
  if (Error kind = detail::KindOfCode(code_)) return {kind};
  return {};
}

Error CodeError(std::string call, std::string subject, int64_t code) {
  return Error(std::make_shared<SysError>(std::move(call), std::move(subject), code));
}

}  // namespace lv::sys
