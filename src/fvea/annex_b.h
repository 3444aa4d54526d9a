// Start codes and NAL units of H.264 Annex B byte streams, which is what
// FVEA video payloads carry.
//
// Every access unit is scanned for them on its way from the transport
// stream to the player (NAL types for keyframes and parameter sets, then
// the conversion to length-prefixed samples), so the search is the
// media path's hottest loop: it looks at 16 bytes per step. The demuxer
// and the muxer walk the units with the one ForEachNal below, so that
// both see the same units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lv::fvea {

// Position of the first 00 00 01 that starts at or after `from`, or
// data.size() when there is none.
size_t FindStartCode(std::span<const uint8_t> data, size_t from);

inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;
inline constexpr uint8_t kNalAud = 9;  // access unit delimiter

// nal_unit_type of a non-empty NAL unit.
inline uint8_t NalType(std::span<const uint8_t> nal) { return nal[0] & 0x1F; }

// Calls fn(nal) with every NAL unit of an Annex B byte stream, in order,
// without its start code and never empty. Bytes before the first start
// code are ignored. A NAL unit never ends in a zero byte, so the zeros in
// front of the next start code (the first byte of a four-byte start code,
// trailing_zero_8bits) or at the end of the data are left out.
template <class Fn>
void ForEachNal(std::span<const uint8_t> data, Fn&& fn) {
  size_t start = FindStartCode(data, 0);
  while (start < data.size()) {
    const size_t begin = start + 3;
    const size_t next = FindStartCode(data, begin);
    size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) fn(data.subspan(begin, end - begin));
    start = next;
  }
}

}  // namespace lv::fvea
