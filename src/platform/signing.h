// Digital signatures from the operating system's cryptography: ECDSA over
// the curve P-256 with SHA-256, through OpenSSL's libcrypto natively and
// CNG (bcrypt) on Windows. P-256 is what CNG offers on every Windows this
// system supports, and what Wine's bcrypt implements.
//
// Every byte form here is the same on both platforms, so that a key made on
// one verifies on the other:
//   public key   X || Y, 32 bytes each, big-endian (no 0x04 prefix);
//   private key  X || Y || d, 96 bytes (CNG cannot import d alone);
//   signature    r || s, 32 bytes each, big-endian (not DER).
// Keys are immutable once made; their const methods may be called from any
// number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"

namespace lv::signing {

inline constexpr size_t kPublicKeySize = 64;
inline constexpr size_t kPrivateKeySize = 96;
inline constexpr size_t kSignatureSize = 64;

using PublicKeyBytes = std::array<uint8_t, kPublicKeySize>;
using PrivateKeyBytes = std::array<uint8_t, kPrivateKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

// Wrapped by Verify's error when the signature does not belong to the
// message and key (as opposed to a failure of the system's cryptography).
extern const Error kErrBadSignature;

namespace detail {
struct PublicState;   // the platform's public key handle
struct PrivateState;  // the platform's key pair handle

// One implementation per platform (signing_posix.cpp, signing_win32.cpp);
// signing.cpp builds the classes below on them.
Result<std::shared_ptr<const PublicState>> ImportPublic(const PublicKeyBytes& bytes);
Result<std::shared_ptr<const PrivateState>> ImportPrivate(const PrivateKeyBytes& bytes);
Result<std::shared_ptr<const PrivateState>> GeneratePrivate();
Result<PrivateKeyBytes> ExportPrivate(const PrivateState& state);
Result<Signature> SignMessage(const PrivateState& state, std::span<const uint8_t> message);
// Success, kErrBadSignature for a signature that does not verify, or the
// failure of the system's call.
Error VerifyMessage(const PublicState& state, std::span<const uint8_t> message, const Signature& signature);
}  // namespace detail

class PublicKey {
 public:
  // The point X || Y; fails when it is not a point of P-256. (Wine's
  // bcrypt, unlike Windows', does not check the point at import; there a
  // key that is no point verifies no signature.)
  static Result<PublicKey> Import(std::span<const uint8_t> bytes);

  const PublicKeyBytes& bytes() const { return bytes_; }
  // Success when `signature` is this key's signature of `message`; an
  // error wrapping kErrBadSignature when it is not (or is malformed).
  Error Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.bytes_ == b.bytes_; }

 private:
  PublicKey(std::shared_ptr<const detail::PublicState> state, const PublicKeyBytes& bytes)
      : state_(std::move(state)), bytes_(bytes) {}
  std::shared_ptr<const detail::PublicState> state_;
  PublicKeyBytes bytes_{};
};

class PrivateKey {
 public:
  // A new key pair from the system's random source.
  static Result<PrivateKey> Generate();
  // X || Y || d as Export wrote it; fails unless d is a valid scalar whose
  // public point is X || Y.
  static Result<PrivateKey> Import(std::span<const uint8_t> bytes);

  // The stored form. It is the secret: it goes to an owner-only file and
  // nowhere else (no log, no command line, no message).
  Result<PrivateKeyBytes> Export() const;
  const PublicKey& public_key() const { return public_key_; }
  // A fresh signature of SHA-256(message); ECDSA signatures are randomised,
  // so two signatures of one message differ.
  Result<Signature> Sign(std::span<const uint8_t> message) const;

 private:
  PrivateKey(std::shared_ptr<const detail::PrivateState> state, PublicKey public_key)
      : state_(std::move(state)), public_key_(std::move(public_key)) {}
  std::shared_ptr<const detail::PrivateState> state_;
  PublicKey public_key_;
};

}  // namespace lv::signing
