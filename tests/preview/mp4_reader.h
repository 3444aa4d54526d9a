// Reads ISO BMFF boxes back for the muxer tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::preview::testing {

struct Box {
  std::string type;
  std::span<const uint8_t> body;  // after the 8-byte header
  size_t offset = 0;              // of the header, in the parent's bytes
};

inline uint64_t BE(std::span<const uint8_t> b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
  return v;
}

// The boxes laid end to end in `bytes`; an empty list when they do not
// tile it exactly.
inline std::vector<Box> Boxes(std::span<const uint8_t> bytes) {
  std::vector<Box> out;
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    size_t size = BE(bytes, pos, 4);
    if (size < 8 || pos + size > bytes.size()) return {};
    out.push_back(
        Box{std::string(bytes.begin() + pos + 4, bytes.begin() + pos + 8), bytes.subspan(pos + 8, size - 8), pos});
    pos += size;
  }
  if (pos != bytes.size()) return {};
  return out;
}

inline std::vector<std::string> Types(std::span<const uint8_t> bytes) {
  std::vector<std::string> types;
  for (const Box& b : Boxes(bytes)) types.push_back(b.type);
  return types;
}

// The n-th child of the given type, or an empty box.
inline Box Child(std::span<const uint8_t> bytes, std::string_view type, int n = 0) {
  for (const Box& b : Boxes(bytes)) {
    if (b.type == type && n-- == 0) return b;
  }
  return Box{};
}

// Follows a path such as "moov/trak/mdia/minf"; sample entries are
// skipped into by the caller.
inline Box Path(std::span<const uint8_t> bytes, std::vector<std::string_view> types) {
  Box box{"", bytes, 0};
  for (std::string_view t : types) {
    box = Child(box.body, t);
    if (box.type.empty()) return box;
  }
  return box;
}

}  // namespace lv::preview::testing
