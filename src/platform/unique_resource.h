// Sole ownership of one system resource (a descriptor, a kernel handle, a
// socket, a search handle): closed when the owner goes, on every path.
// Each kind is a Traits type naming its value, its "none" and its close:
//
//   struct Traits {
//     using Value = int;
//     static Value Invalid();          // what an empty owner holds
//     static bool Valid(Value value);  // some kinds have two "none" values
//     static void Close(Value value);
//   };
//
// The kinds of each platform are in platform/posix/unique_fd.h and
// platform/win32/unique_handle.h. Private to src/platform.
#pragma once

#include <utility>

namespace lv::platform {

template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  // Takes `value` over; an invalid one leaves the owner empty.
  explicit UniqueResource(Value value) : value_(Traits::Valid(value) ? value : Traits::Invalid()) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(other.Release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { Reset(); }

  Value get() const { return value_; }
  bool valid() const { return Traits::Valid(value_); }
  explicit operator bool() const { return valid(); }

  // Gives the resource up without closing it.
  [[nodiscard]] Value Release() { return std::exchange(value_, Traits::Invalid()); }
  // Closes what it holds and takes `value` over.
  void Reset(Value value = Traits::Invalid()) {
    const Value old = std::exchange(value_, Traits::Valid(value) ? value : Traits::Invalid());
    if (Traits::Valid(old)) Traits::Close(old);
  }

 private:
  Value value_ = Traits::Invalid();
};

}  // namespace lv::platform
