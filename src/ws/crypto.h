// The two digests the opening handshake needs: SHA-1 and Base64.
//
// Both exist only to compute and check Sec-WebSocket-Accept and to encode
// the random Sec-WebSocket-Key; SHA-1 is not used for anything that has to
// resist collisions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::ws {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest Sha1(std::span<const uint8_t> data);
Sha1Digest Sha1(std::string_view data);

// Standard alphabet, padded with "=".
std::string Base64Encode(std::span<const uint8_t> data);
// Strict inverse of Base64Encode: standard alphabet, padding required, no
// white space, zero bits after the last symbol. nullopt for anything else.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

}  // namespace lv::ws
