// Clean-up that runs when a scope ends, on every path out of it, unless
// the path that succeeded dismisses it first:
//
//   ScopeGuard close_on_failure = [&] { transport->Close(); };
//   ...every early return closes...
//   close_on_failure.Dismiss();  // handed over whole
#pragma once

#include <utility>

namespace lv {

template <class Fn>
class [[nodiscard]] ScopeGuard {
 public:
  ScopeGuard(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The clean-up will not run.
  void Dismiss() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace lv
