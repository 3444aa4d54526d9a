// Errors as values.
//
// An Error is either success (empty) or a shared, immutable chain of
// ErrorInfo nodes. Identity matters: a sentinel made once with NewError is
// recognised through any number of wrappers by Is(), the way callers test
// for "the control port is busy" or "the process is gone" without parsing
// text. Wrapping keeps the cause; Join keeps several independent causes and
// prints them one per line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lv {

class Error;

// One node of an error chain. Subclasses may carry extra data (a system
// error code, say) and be found again with As<T>().
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  virtual std::string message() const = 0;
  // The errors this one wraps: none for a leaf, one for a wrap, several for
  // a join or a message with several "%w".
  virtual std::vector<Error> causes() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  // True when this is a failure.
  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }

  // The whole text, causes included ("" for success).
  std::string message() const { return info_ ? info_->message() : std::string(); }
  const ErrorInfo* info() const { return info_.get(); }

  // Identity, not text: two NewError("x") are different errors.
  friend bool operator==(const Error& a, const Error& b) { return a.info_ == b.info_; }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

// The end of a stream of bytes or messages, for every reader: a socket, a
// pipe, a WebSocket, a media stream. kErrEndOfStream is a clean end, where a
// record (a frame, a packet) could have begun; kErrUnexpectedEndOfStream is
// an end inside one, usually wrapped with how far it got.
extern const Error kErrEndOfStream;            // "EOF"
extern const Error kErrUnexpectedEndOfStream;  // "unexpected EOF"

// A new leaf error with a fixed text. Each call makes a distinct identity,
// so a sentinel is made once and kept.
Error NewError(std::string text);

// An error whose text is `text` and which wraps `causes` (the formatter
// builds these for "%w"; most code uses Errorf instead).
Error WrapError(std::string text, std::vector<Error> causes);

// All failures in `errors` as one error that prints them one per line;
// success when none failed, the failure itself when only one did.
Error Join(std::vector<Error> errors);

// Whether `target` is `err` or one of its causes, at any depth.
bool Is(const Error& err, const Error& target);

// The first node of type T in the chain, depth first, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* hit = dynamic_cast<const T*>(err.info())) return hit;
  for (const Error& cause : err.info()->causes()) {
    if (auto* hit = As<T>(cause)) return hit;
  }
  return nullptr;
}

namespace internal {
// Prints the error to standard error and aborts.
[[noreturn]] void DieOnValueOfFailure(const Error& error);
}  // namespace internal

// The value of a fallible operation, or why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error>) Result(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the value of a failure is a fault of the program: it stops,
  // naming the error, rather than throw or go on with no value.
  T& value() & {
    CheckHasValue();
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    CheckHasValue();
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    CheckHasValue();
    return std::move(*std::get_if<0>(&state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; success (an empty Error) when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  void CheckHasValue() const {
    if (!ok()) internal::DieOnValueOfFailure(*std::get_if<1>(&state_));
  }

  std::variant<T, Error> state_;
};

}  // namespace lv

#define LV_CONCAT_INNER(a, b) a##b
#define LV_CONCAT(a, b) LV_CONCAT_INNER(a, b)

// Returns the error of an Error-valued expression from the enclosing
// function when it failed.
#define LV_TRY(expr)                                              \
  do {                                                            \
    if (::lv::Error lv_try_error_ = (expr)) return lv_try_error_; \
  } while (false)

// `LV_ASSIGN_OR_RETURN(auto x, Compute());` declares x from a Result's value
// or returns the Result's error from the enclosing function.
#define LV_ASSIGN_OR_RETURN(lhs, expr) LV_ASSIGN_OR_RETURN_IMPL(LV_CONCAT(lv_result_, __LINE__), lhs, expr)
#define LV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
