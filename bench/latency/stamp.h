// The capture stamp of the latency benchmark: a moment and a frame counter
// drawn into the picture as large black and white blocks, so that they
// survive H.264 at the broadcast's bit rate and can be read back from any
// decoded copy of the stream, wherever along the path it was taken.
//
// 64 cells of 32 x 32 pixels in two rows at the picture's top left corner
// (1024 x 64 pixels), aligned to macroblocks: 48 bits of the moment in
// microseconds of lv::Clock, 8 bits of the frame counter, 8 bits of CRC-8
// over the other 56, so that a misread stamp is rejected, not believed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lv::latency {

inline constexpr int kStampCell = 32;
inline constexpr int kStampColumns = 32;
inline constexpr int kStampRows = 2;
inline constexpr int kStampWidth = kStampCell * kStampColumns;
inline constexpr int kStampHeight = kStampCell * kStampRows;
inline constexpr uint64_t kStampMicrosMask = (uint64_t{1} << 48) - 1;

struct Stamp {
  uint64_t micros = 0;  // only the low 48 bits are drawn
  uint8_t counter = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// One planar 4:2:0 picture in memory (FFmpeg's yuv420p layout).
struct Picture {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int width = 0;  // luma; at least kStampWidth x kStampHeight
  int height = 0;
};

// Draws `stamp` over the top left corner: luma 16 or 235 per cell,
// neutral chroma under the whole stamp.
void DrawStamp(const Picture& picture, const Stamp& stamp);

// Reads a stamp from the luma of its area alone (kStampWidth x
// kStampHeight bytes, rows packed), as a decoder's gray crop gives it;
// nullopt when the check bits do not match.
std::optional<Stamp> ReadStamp(std::span<const uint8_t> luma);

}  // namespace lv::latency
