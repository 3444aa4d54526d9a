// Start codes of H.264 Annex B byte streams, which is what FVEA video
// payloads carry.
//
// Every access unit is scanned for them on its way from the transport
// stream to the player (NAL types for keyframes and parameter sets, then
// the conversion to length-prefixed samples), so the search is the
// media path's hottest loop: it looks at 16 bytes per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lv::fvea {

// Position of the first 00 00 01 that starts at or after `from`, or
// data.size() when there is none.
size_t FindStartCode(std::span<const uint8_t> data, size_t from);

}  // namespace lv::fvea
