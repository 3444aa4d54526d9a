// Errors of system calls: the call that failed, what it was applied to,
// and the system's own text for the code.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace lv::sys {

class SysError final : public ErrorInfo {
 public:
  // `code` is errno on POSIX and a GetLastError()/WSAGetLastError() code on
  // Windows. `subject` (a path, an address) may be empty.
  SysError(std::string call, std::string subject, int64_t code);
  std::string message() const override;  // "call subject: system text"
  std::vector<Error> causes() const override;

  const std::string& call() const { return call_; }
  int64_t code() const { return code_; }

 private:
  std::string call_, subject_;
  int64_t code_;
  std::string text_;
};

// Kinds of failure that callers test for with Is(); a SysError whose code
// is of one of these kinds wraps it.
extern const Error kErrNotExist;    // "file does not exist"
extern const Error kErrExist;       // "file already exists"
extern const Error kErrPermission;  // "permission denied"

// The system's text for an error code (strerror / FormatMessageW), UTF-8.
std::string SystemErrorText(int64_t code);

// A SysError for the calling thread's last error (errno or GetLastError()).
Error LastError(std::string call, std::string subject = {});
Error CodeError(std::string call, std::string subject, int64_t code);

}  // namespace lv::sys
