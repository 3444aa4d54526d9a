// The key classes over the platform's calls (signing_posix.cpp,
// signing_win32.cpp), with the checks that must hold on both.
#include "platform/signing.h"

#include <algorithm>
#include <string_view>

#include "base/format.h"

namespace lv::signing {

const Error kErrBadSignature = NewError("簽章不符");

namespace {

// What a key pair signs to prove that its halves belong together: CNG
// does not promise to check that on import, and a stored key whose d
// does not match its X || Y would sign what nobody can verify.
constexpr std::string_view kPairProbe = "lumenvale signing pair check";

std::span<const uint8_t> ProbeBytes() {
  return {reinterpret_cast<const uint8_t*>(kPairProbe.data()), kPairProbe.size()};
}

}  // namespace

Result<PublicKey> PublicKey::Import(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPublicKeySize) {
    return Errorf("公鑰長度不對（%d 位元組，應為 %d）", bytes.size(), kPublicKeySize);
  }
  PublicKeyBytes copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  LV_ASSIGN_OR_RETURN(std::shared_ptr<const detail::PublicState> state, detail::ImportPublic(copy));
  return PublicKey(std::move(state), copy);
}

Error PublicKey::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  if (signature.size() != kSignatureSize) {
    return Errorf("%w：長度 %d 位元組，應為 %d", kErrBadSignature, signature.size(), kSignatureSize);
  }
  Signature copy{};
  std::copy(signature.begin(), signature.end(), copy.begin());
  return detail::VerifyMessage(*state_, message, copy);
}

Result<PrivateKey> PrivateKey::Generate() {
  LV_ASSIGN_OR_RETURN(std::shared_ptr<const detail::PrivateState> state, detail::GeneratePrivate());
  LV_ASSIGN_OR_RETURN(PrivateKeyBytes bytes, detail::ExportPrivate(*state));
  LV_ASSIGN_OR_RETURN(PublicKey public_key, PublicKey::Import(std::span(bytes).first(kPublicKeySize)));
  return PrivateKey(std::move(state), std::move(public_key));
}

Result<PrivateKey> PrivateKey::Import(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPrivateKeySize) {
    return Errorf("私鑰長度不對（%d 位元組，應為 %d）", bytes.size(), kPrivateKeySize);
  }
  PrivateKeyBytes copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  Result<PublicKey> public_key = PublicKey::Import(std::span(copy).first(kPublicKeySize));
  if (!public_key) return Errorf("私鑰壞了：%w", public_key.error());
  Result<std::shared_ptr<const detail::PrivateState>> state = detail::ImportPrivate(copy);
  if (!state) return Errorf("私鑰壞了：%w", state.error());
  PrivateKey key(std::move(*state), std::move(*public_key));
  LV_ASSIGN_OR_RETURN(Signature probe, key.Sign(ProbeBytes()));
  if (Error err = key.public_key().Verify(ProbeBytes(), probe)) {
    if (Is(err, kErrBadSignature)) return NewError("私鑰壞了：私鑰和它記載的公鑰不是一對");
    return err;
  }
  return key;
}

Result<PrivateKeyBytes> PrivateKey::Export() const { return detail::ExportPrivate(*state_); }

Result<Signature> PrivateKey::Sign(std::span<const uint8_t> message) const {
  return detail::SignMessage(*state_, message);
}

}  // namespace lv::signing
