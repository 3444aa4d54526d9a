// The signing facility on each platform: the same fixed key and signatures
// (one made by OpenSSL, one through CNG) must verify in the native build and
// through CNG under Windows or Wine, and what is not a key or not a
// signature must fail as an error value.
#include "platform/signing.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace lv::signing {
namespace {

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A P-256 key and a signature of kMessage, made with the openssl command.
// d begins with a zero byte and s with 0x01, so that both sides must pad
// their numbers to 32 bytes.
const std::vector<uint8_t> kX = Hex("d1c60e74f5f76aff372df0263ad5a58928901bd60005b9b0f4f1e3f1d3796881");
const std::vector<uint8_t> kY = Hex("6c62cea51a210f1bac618b3991f225d850ed04c5e50e35f7ff675b75b8b7623c");
const std::vector<uint8_t> kD = Hex("009176e3506e654e9513df9c7fa61300c1807a419ca2086d0683cd5bb04c93e6");
const std::vector<uint8_t> kR = Hex("8c4d603dc5fa530428fa2ffc1ddd63c64dca3fd0fc90581545d40a0eeb12a723");
const std::vector<uint8_t> kS = Hex("01c66ccba9e825640316df992edcabaa98da3820cfc8bd199356a0b30d0f7522");
constexpr std::string_view kMessage = "lumenvale test vector";
// A signature of kCngMessage by the same key, made through CNG (Wine's
// bcrypt) and checked with the openssl command.
const std::vector<uint8_t> kCngSignature =
    Hex("0d7342cb4cd444381730d4d0b04fff363080d11523401168656fcbe9020f95dd"
        "d46828057506b979011b28c7c2a1c6b998c9a66bcf3b45d409c1c74a21581889");
constexpr std::string_view kCngMessage = "lumenvale test vector, signed through CNG";
// The order n of P-256's group: r or s equal to it is out of range.
const std::vector<uint8_t> kOrder = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

TEST(SigningTest, FixedVectorVerifiesAndKeyRoundTrips) {
  ASSIGN_OR_FAIL(PublicKey public_key, PublicKey::Import(Concat({kX, kY})));
  EXPECT_OK(public_key.Verify(Bytes(kMessage), Concat({kR, kS})));
  EXPECT_OK(public_key.Verify(Bytes(kCngMessage), kCngSignature));

  ASSIGN_OR_FAIL(PrivateKey key, PrivateKey::Import(Concat({kX, kY, kD})));
  EXPECT_EQ(key.public_key(), public_key);
  ASSIGN_OR_FAIL(PrivateKeyBytes exported, key.Export());
  EXPECT_EQ(std::vector<uint8_t>(exported.begin(), exported.end()), Concat({kX, kY, kD}));
  ASSIGN_OR_FAIL(Signature fresh, key.Sign(Bytes("another message")));
  EXPECT_OK(public_key.Verify(Bytes("another message"), fresh));
}

TEST(SigningTest, GeneratedKeySignsAndSurvivesExport) {
  ASSIGN_OR_FAIL(PrivateKey key, PrivateKey::Generate());
  ASSIGN_OR_FAIL(PrivateKey other, PrivateKey::Generate());
  EXPECT_NE(key.public_key(), other.public_key());

  const std::vector<uint8_t> message = Bytes("hello classroom");
  ASSIGN_OR_FAIL(Signature first, key.Sign(message));
  ASSIGN_OR_FAIL(Signature second, key.Sign(message));
  EXPECT_NE(first, second) << "ECDSA signatures are randomised";
  EXPECT_OK(key.public_key().Verify(message, first));
  EXPECT_OK(key.public_key().Verify(message, second));

  ASSIGN_OR_FAIL(PrivateKeyBytes stored, key.Export());
  ASSIGN_OR_FAIL(PrivateKey loaded, PrivateKey::Import(stored));
  EXPECT_EQ(loaded.public_key(), key.public_key());
  ASSIGN_OR_FAIL(Signature by_loaded, loaded.Sign(message));
  EXPECT_OK(key.public_key().Verify(message, by_loaded));

  ASSIGN_OR_FAIL(PublicKey reimported, PublicKey::Import(key.public_key().bytes()));
  EXPECT_OK(reimported.Verify(message, first));
  EXPECT_TRUE(Is(other.public_key().Verify(message, first), kErrBadSignature));

  // An empty message is a message too.
  ASSIGN_OR_FAIL(Signature of_nothing, key.Sign({}));
  EXPECT_OK(key.public_key().Verify({}, of_nothing));
}

// The hub signs for many sessions at once with its one key.
TEST(SigningTest, OneKeyServesSeveralThreads) {
  ASSIGN_OR_FAIL(PrivateKey key, PrivateKey::Generate());
  std::vector<Error> failures(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20 && !failures[t]; ++i) {
        const std::vector<uint8_t> message = Bytes("session " + std::to_string(t) + "/" + std::to_string(i));
        Result<Signature> signature = key.Sign(message);
        failures[t] = signature.ok() ? key.public_key().Verify(message, *signature) : signature.error();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Error& failure : failures) EXPECT_OK(failure);
}

TEST(SigningTest, TamperedMessageOrSignatureFails) {
  ASSIGN_OR_FAIL(PublicKey public_key, PublicKey::Import(Concat({kX, kY})));
  const std::vector<uint8_t> good = Concat({kR, kS});
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> copy = good;
    copy[at] ^= 0x01;
    return copy;
  };
  std::vector<uint8_t> swapped = Concat({kS, kR});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    std::vector<uint8_t> signature;
  } cases[] = {
      {"message changed", Bytes("lumenvale test vectoR"), good},
      {"message longer", Bytes("lumenvale test vector "), good},
      {"empty message", {}, good},
      {"r changed", Bytes(kMessage), flipped(0)},
      {"s changed", Bytes(kMessage), flipped(63)},
      {"r and s swapped", Bytes(kMessage), swapped},
      {"zeros", Bytes(kMessage), std::vector<uint8_t>(64, 0)},
      {"r is the group order", Bytes(kMessage), Concat({kOrder, kS})},
      {"s is the group order", Bytes(kMessage), Concat({kR, kOrder})},
      {"all ones", Bytes(kMessage), std::vector<uint8_t>(64, 0xff)},
      {"too short", Bytes(kMessage), std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"too long", Bytes(kMessage), longer},
      {"none", Bytes(kMessage), {}},
  };
  for (const auto& c : cases) {
    const Error err = public_key.Verify(c.message, c.signature);
    EXPECT_TRUE(Is(err, kErrBadSignature)) << c.name << ": " << err.message();
  }

  // The right signature under another key.
  ASSIGN_OR_FAIL(PrivateKey other, PrivateKey::Generate());
  EXPECT_TRUE(Is(other.public_key().Verify(Bytes(kMessage), good), kErrBadSignature));
}

TEST(SigningTest, PublicKeyImportValidatesThePoint) {
  std::vector<uint8_t> y_plus_one = kY;
  y_plus_one.back() ^= 0x01;
  const std::vector<uint8_t> p = Hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"off the curve", Concat({kX, y_plus_one})},
      {"zeros (no point)", std::vector<uint8_t>(64, 0)},
      {"coordinates beyond the field", Concat({p, kY})},
      {"all ones", std::vector<uint8_t>(64, 0xff)},
      {"X alone", kX},
      {"with the 0x04 prefix", Concat({{0x04}, kX, kY})},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    Result<PublicKey> key = PublicKey::Import(c.bytes);
    if (key.ok() && testing::UnderWine() && c.bytes.size() == kPublicKeySize) {
      // Wine's bcrypt takes any 64 bytes at import (Windows checks the
      // point); such a key must still verify nothing.
      EXPECT_TRUE(Is(key->Verify(Bytes(kMessage), Concat({kR, kS})), kErrBadSignature)) << c.name;
      continue;
    }
    EXPECT_FALSE(key.ok()) << c.name;
  }
}

TEST(SigningTest, PrivateKeyImportRefusesWhatIsNoKeyPair) {
  ASSIGN_OR_FAIL(PrivateKey other, PrivateKey::Generate());
  ASSIGN_OR_FAIL(PrivateKeyBytes other_bytes, other.Export());
  const std::vector<uint8_t> other_d(other_bytes.begin() + 64, other_bytes.end());
  std::vector<uint8_t> y_plus_one = kY;
  y_plus_one.back() ^= 0x01;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"d of another key", Concat({kX, kY, other_d})},
      {"d zero", Concat({kX, kY, std::vector<uint8_t>(32, 0)})},
      {"d the group order", Concat({kX, kY, kOrder})},
      {"d all ones", Concat({kX, kY, std::vector<uint8_t>(32, 0xff)})},
      {"point off the curve", Concat({kX, y_plus_one, kD})},
      {"d missing", Concat({kX, kY})},
      {"a byte too many", Concat({kX, kY, kD, {0}})},
  };
  for (const auto& c : cases) {
    Result<PrivateKey> key = PrivateKey::Import(c.bytes);
    EXPECT_FALSE(key.ok()) << c.name;
  }
}

}  // namespace
}  // namespace lv::signing
