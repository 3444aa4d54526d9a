/*
 * Implements SHA-1 and Base64 and joins them in AcceptKey, which both sides of the handshake use
 * to get the same accept value. Sha1 feeds its input through a fresh Sha1State: Update collects
 * 64-byte blocks, Compress folds each full one into h_, and Finish pads and extracts the digest.
 * The Base64 pair works in groups of three bytes and four symbols, and the decoder refuses
 * whatever the encoder would not produce.
 */
#include "ws/crypto.h"

#include <bit>

namespace lv::ws {

namespace {

class Sha1State {
 public:
  void Update(std::span<const uint8_t> data) {
    for (uint8_t byte : data) {
      block_[block_used_++] = byte;
      if (block_used_ == block_.size()) {
        Compress();
        block_used_ = 0;
      }
    }
    total_bytes_ += data.size();
  }

  // Ends the hash; the padding changes the state and nothing resets it, so a Sha1State serves one
  // message only.
  Sha1Digest Finish() {
    // Taken before padding, because the padding passes through Update and would be counted as
    // well.
    const uint64_t total_bits = total_bytes_ * 8;
    const uint8_t one_bit = 0x80;
    Update({&one_bit, 1});
    // Zeros fill up to byte 56, leaving 8 for the length. "abc" gives 3 bytes, the 0x80, 52 zeros
    // and the length 24. If the 0x80 lands past byte 56, the zeros run through the block's end
    // into another one.
    const uint8_t zero = 0;
    while (block_used_ != 56) Update({&zero, 1});
    uint8_t length[8];
    for (int i = 0; i < 8; i++) length[i] = static_cast<uint8_t>(total_bits >> (56 - 8 * i));
    // Fills the block exactly, so Update runs the last Compress and h_ is final.
    Update(length);
    Sha1Digest digest;
    for (int i = 0; i < 5; i++) {
      for (int j = 0; j < 4; j++) digest[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
    }
    return digest;
  }

 private:
  // Loads the block as big-endian words whatever the host's byte order, and expands them to 80.
  // All sums rely on uint32_t wrapping modulo 2^32.
  void Compress() {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) {
      w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 | uint32_t{block_[4 * i + 2]} << 8 |
             uint32_t{block_[4 * i + 3]};
    }
    for (int i = 16; i < 80; i++) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const uint32_t next = std::rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = next;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

  uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<uint8_t, 64> block_{};
  size_t block_used_ = 0;
  uint64_t total_bytes_ = 0;
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, so the offsets 26 and 52 must match its order. '=' yields -1, which is how
// misplaced padding gets rejected.
int SymbolValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The GUID that RFC 6455 appends to the key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

Sha1Digest Sha1(std::span<const uint8_t> data) {
  Sha1State state;
  state.Update(data);
  return state.Finish();
}

Sha1Digest Sha1(std::string_view data) { return Sha1({reinterpret_cast<const uint8_t*>(data.data()), data.size()}); }

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 16 bytes give 18 / 3 * 4 = 24 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  const size_t rest = data.size() - i;
  // The missing bytes count as zero bits: the single byte 0x4D becomes symbols 19 and 16, hence
  // "TQ==".
  if (rest == 1) {
    const uint32_t group = uint32_t{data[i]} << 16;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty vector, so callers must check the size themselves.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    // Padding is recognised only at the end of the last group; elsewhere '=' goes to SymbolValue
    // and fails.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int j = 0; j < 4; j++) {
      int value = 0;
      if (j < 4 - padding) {
        value = SymbolValue(text[i + j]);
        if (value < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // Bits below the last full byte must be zero, or two texts would
    // decode to the same bytes.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      // "TR==" ends here, since its group 0x4D1000 has a bit set below the first byte; "TQ==" with
      // 0x4D0000 passes.
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return out;
}

// Hashes the key's text as sent, not the 16 bytes it decodes to.
std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  const Sha1Digest digest = Sha1(text);
  return Base64Encode(digest);
}

}  // namespace lv::ws
