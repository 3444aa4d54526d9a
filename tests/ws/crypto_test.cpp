/*
 * Checks SHA-1, Base64 and the WebSocket accept key against fixed expected values. Digests are
 * compared as hex text, Base64 is run in both directions, and the decoder must also refuse
 * malformed or non-canonical text.
 */
#include "ws/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace lv::ws {
namespace {

std::string Hex(const Sha1Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    // High half first: the byte 0xda becomes "da".
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

TEST(Sha1Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // SHA-1 padding adds at least 9 bytes, so 55 bytes fill one 64-byte block exactly and 56 need a
  // second. A million bytes are exactly 15625 blocks, leaving the padding a block of its own.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // Around the block size, where the padding spills into a new block.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Sha1(c.input)), c.digest) << "length " << c.input.size();
}

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding. The last case has
  // high bits set and reaches the '/' character.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : cases) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    EXPECT_EQ(Base64Encode(bytes), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64Test, RefusesWhatItWouldNotProduce) {
  // "Zh==" has the right shape, but its unused low bits are not zero; dropping them would give
  // "f", whose only accepted form is "Zg==". "Zm9=" fails likewise beside "Zm8=". The others have
  // wrong padding, whitespace, data after padding or the URL-safe alphabet.
  for (const char* bad :
       {"Zg", "Zg=", "Zm9", "Zm9v=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zg==Zg==", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(AcceptKeyTest, MatchesTheHandshakeExample) {
  // The sample key and answer come from RFC 6455.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace lv::ws
