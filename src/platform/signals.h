// The first interrupt (Ctrl+C) or termination request, as a cancellation.
#pragma once

#include <memory>

#include "base/context.h"

namespace lv::sys {

class SignalWatch {
 public:
  // Starts watching; only one watch may exist at a time.
  static Result<std::unique_ptr<SignalWatch>> Create();
  ~SignalWatch();  // restores the default handling

  // Done on the first interrupt or termination request.
  const Context& context() const { return source_.context(); }

  // For tests: behaves as if a request had arrived.
  void Trigger() { source_.Cancel(); }

 private:
  SignalWatch() = default;
  CancelSource source_;
};

}  // namespace lv::sys
