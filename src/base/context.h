// Cancellation with deadlines.
//
// A Context is a cheap, copyable handle that says whether the work it was
// given to should stop, and why. A CancelSource owns a new Context derived
// from a parent: it is done when the source is cancelled or destroyed, when
// its deadline passes, or when the parent is done. Sockets and child
// processes register a callback with OnCancel that closes or kills them, so
// that a blocked read or wait ends as soon as the work is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace lv {

using Clock = std::chrono::steady_clock;

// Why a context is done.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

namespace context_detail {
struct State;
}

class CancelRegistration;

class Context {
 public:
  // Never done.
  static Context Background();

  bool Done() const;
  // kErrCanceled, kErrDeadlineExceeded, or success while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The time left until the deadline, or `fallback` when there is none.
  Clock::duration Remaining(Clock::duration fallback) const;

  // Blocks until the context is done or `span` has passed; true when done.
  bool WaitFor(Clock::duration span) const;
  void Wait() const;

  // Runs `callback` once when the context becomes done, on the thread that
  // ends it (at once, on this thread, when it is already done). Destroying
  // the registration unregisters the callback and waits for it if it is
  // running on another thread.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

 private:
  friend class CancelSource;
  explicit Context(std::shared_ptr<context_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<context_detail::State> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<context_detail::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<context_detail::State> state_;
  uint64_t id_ = 0;
};

class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context::Background());
  CancelSource(const Context& parent, Clock::time_point deadline);
  CancelSource(const Context& parent, Clock::duration timeout) : CancelSource(parent, Clock::now() + timeout) {}
  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&&) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  // Cancels: work derived from this source never outlives it.
  ~CancelSource();

  const Context& context() const { return context_; }
  // May be called from any thread, also from several at once (a reader
  // that sees the end and the writer that fails both cancel).
  void Cancel();

 private:
  Context context_;
  CancelRegistration parent_link_;
  // Set by the first Cancel, which alone detaches from the parent.
  std::unique_ptr<std::atomic<bool>> parent_unlinked_ = std::make_unique<std::atomic<bool>>(false);
};

}  // namespace lv
