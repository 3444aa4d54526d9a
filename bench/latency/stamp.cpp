// The capture stamp's cells: drawn, and read back by the mean of each
// cell's middle, which H.264's ringing at the block edges does not reach.
#include "stamp.h"

#include <cstring>

namespace lv::latency {
namespace {

// Turns a stamp into 64 bits and back through the brightness of picture blocks. Drawing packs the
// moment and the counter into the low 56 bits, puts their checksum in the top 8 and paints one
// cell per bit, lowest first. Reading averages the cells in the same order and returns the fields
// only if the checksum agrees, so layout, cell order and checksum must change on both sides
// together.
constexpr uint8_t kDark = 16;
constexpr uint8_t kLight = 235;
constexpr uint8_t kNeutral = 128;
constexpr int kBits = kStampColumns * kStampRows;
// The middle of a cell that the reader averages.
constexpr int kSampleInset = kStampCell / 4;

// CRC-8 with polynomial x^8 + x^2 + x + 1, initial value zero.
uint8_t Crc8(uint64_t bits, int count) {
  uint8_t crc = 0;
  for (int i = 0; i < count; i += 8) {
    crc ^= static_cast<uint8_t>(bits >> i);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The mask keeps a moment of 48 bits or more from spilling into the counter's bits.
uint64_t Payload(const Stamp& stamp) { return (stamp.micros & kStampMicrosMask) | uint64_t{stamp.counter} << 48; }

}  // namespace

void DrawStamp(const Picture& picture, const Stamp& stamp) {
  const uint64_t payload = Payload(stamp);
  const uint64_t bits = payload | uint64_t{Crc8(payload, 56)} << 56;
  for (int bit = 0; bit < kBits; ++bit) {
    const uint8_t level = (bits >> bit) & 1 ? kLight : kDark;
    // Bit 33 falls in column 1 of row 1, so its cell starts at x = 32, y = 32.
    const int x = (bit % kStampColumns) * kStampCell;
    const int y = (bit / kStampColumns) * kStampCell;
    for (int row = 0; row < kStampCell; ++row) {
      std::memset(picture.y + static_cast<size_t>(y + row) * picture.width + x, level, kStampCell);
    }
  }
  const int chroma_width = picture.width / 2;
  for (int row = 0; row < kStampHeight / 2; ++row) {
    std::memset(picture.u + static_cast<size_t>(row) * chroma_width, kNeutral, kStampWidth / 2);
    std::memset(picture.v + static_cast<size_t>(row) * chroma_width, kNeutral, kStampWidth / 2);
  }
}

std::optional<Stamp> ReadStamp(std::span<const uint8_t> luma) {
  if (luma.size() < static_cast<size_t>(kStampWidth) * kStampHeight) return std::nullopt;
  uint64_t bits = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    // For bit 33 this gives 40, and the sums cover pixels 40 to 55 each way.
    const int x0 = (bit % kStampColumns) * kStampCell + kSampleInset;
    const int y0 = (bit / kStampColumns) * kStampCell + kSampleInset;
    unsigned sum = 0;
    for (int y = y0; y < y0 + kStampCell - 2 * kSampleInset; ++y) {
      for (int x = x0; x < x0 + kStampCell - 2 * kSampleInset; ++x)
        sum += luma[static_cast<size_t>(y) * kStampWidth + x];
    }
    constexpr unsigned kSamples = (kStampCell - 2 * kSampleInset) * (kStampCell - 2 * kSampleInset);
    // With 256 samples the limit is 256 * 251 / 2 = 32128, a mean of 125.5, halfway between the
    // two levels.
    if (sum > kSamples * (kDark + kLight) / 2) bits |= uint64_t{1} << bit;
  }
  const uint64_t payload = bits & ((uint64_t{1} << 56) - 1);
  if (Crc8(payload, 56) != static_cast<uint8_t>(bits >> 56)) return std::nullopt;
  return Stamp{payload & kStampMicrosMask, static_cast<uint8_t>(payload >> 48)};
}

}  // namespace lv::latency
