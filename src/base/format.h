// printf-style formatting for the system's message templates.
//
// The templates are kept verbatim in the code, so the formatter speaks the
// verbs they use:
//   %s  text (an error's text)            %d  decimal integer
//   %v  default form: text, number, error text, a time span as 2s / 1.5s /
//       900ms, a list of numbers as [1 2 3]
//   %q  text in double quotes with escapes %w  wrapped error (Errorf only)
//   %x %X %#x  hexadecimal                  %t  true/false
//   %f %g  floating point                   %%  a percent sign
// with the flags '-', '0', '#', '+', ' ', a width and a precision
// ("%08X", "%03d", "%-12s", "%.1f"). Widths count characters, not bytes.
// A verb that does not fit its argument prints "%!verb(value)", a missing
// argument "%!verb(MISSING)", as a visible fault rather than a crash.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lv {

// One argument of Sprintf. Holds views: it must not outlive the call.
class FmtArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kError, kDuration, kIntList };

  FmtArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FmtArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  FmtArg(const char* text) : kind_(Kind::kText), text_(text ? text : "") {}
  FmtArg(bool value) : kind_(Kind::kBool), unsigned_(value) {}
  template <std::signed_integral T>
  FmtArg(T value) : kind_(Kind::kSigned), signed_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T value) : kind_(Kind::kUnsigned), unsigned_(value) {}
  FmtArg(double value) : kind_(Kind::kFloat), float_(value) {}
  FmtArg(const Error& error) : kind_(Kind::kError), error_(&error) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> span)
      : kind_(Kind::kDuration), signed_(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()) {}
  FmtArg(const std::vector<int>& list) : kind_(Kind::kIntList), ints_(list) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t as_signed() const { return signed_; }
  uint64_t as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  const Error& error() const { return *error_; }
  std::span<const int> ints() const { return ints_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  const Error* error_ = nullptr;
  std::span<const int> ints_;
};

// Formats `format` with `args`; every error given to "%w" is appended to
// `wrapped` when it is not null (Errorf uses this to keep the causes).
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// A new error with the formatted text; errors given to "%w" stay
// recognisable through it with Is().
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  std::vector<Error> wrapped;
  std::string text = FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)), &wrapped);
  return WrapError(std::move(text), std::move(wrapped));
}

// Go-style compact time span: "0s", "900ms", "1.5s", "2m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds span);

// The text in double quotes, with backslash escapes for quotes,
// backslashes, control characters and invalid UTF-8.
std::string Quote(std::string_view text);

}  // namespace lv
