// Big-endian ISO BMFF boxes laid out in one buffer: a box is opened with a
// placeholder size that is filled in when it is closed, so nested boxes
// never need copying. A Box closes its box when it goes out of scope, so
// that the nesting of the code is the nesting of the boxes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lv::preview::detail {

class BoxWriter {
 public:
  explicit BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

  size_t Open(std::string_view type) {
    size_t at = out_.size();
    U32(0);
    FourCC(type);
    return at;
  }
  size_t OpenFull(std::string_view type, uint8_t version, uint32_t flags) {
    size_t at = Open(type);
    U8(version);
    U24(flags);
    return at;
  }
  void Close(size_t at) { Patch32(at, static_cast<uint32_t>(out_.size() - at)); }

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Put(v, 2); }
  void U24(uint32_t v) { Put(v, 3); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void Bytes(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void FourCC(std::string_view type) { out_.insert(out_.end(), type.begin(), type.begin() + 4); }
  void Patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  size_t size() const { return out_.size(); }

 private:
  void Put(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

// One box, open from construction to destruction; boxes opened inside its
// scope are its children.
class Box {
 public:
  Box(BoxWriter& w, std::string_view type) : w_(w), at_(w.Open(type)) {}
  // A full box: version and flags after the type.
  Box(BoxWriter& w, std::string_view type, uint8_t version, uint32_t flags)
      : w_(w), at_(w.OpenFull(type, version, flags)) {}
  ~Box() { w_.Close(at_); }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Where the box starts in the buffer.
  size_t At() const { return at_; }

 private:
  BoxWriter& w_;
  const size_t at_;
};

}  // namespace lv::preview::detail
