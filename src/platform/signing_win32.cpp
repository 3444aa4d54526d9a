// ECDSA P-256 through CNG (bcrypt). CNG's blobs carry X, Y and d as
// big-endian numbers of 32 bytes after a BCRYPT_ECCKEY_BLOB header, and its
// signatures are r || s already, the byte forms of signing.h.
// windows.h first: bcrypt.h builds on its types.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/signing.h"

namespace lv::signing {
namespace detail {

namespace {

// X, Y and d each take this many bytes. The value goes into cbKey on import and is compared with
// it on export.
constexpr size_t kCoordinateSize = 32;
constexpr size_t kDigestSize = 32;
// From ntstatus.h, which does not mix with windows.h.
constexpr NTSTATUS kStatusInvalidSignature = static_cast<NTSTATUS>(0xC000A000);

// The status is cast to unsigned so that a failure, a negative number, prints as its usual eight
// hex digits, such as 0xC000A000.
Error CngError(const char* call, NTSTATUS status) {
  return Errorf("%s: 失敗（NTSTATUS 0x%08X）", call, static_cast<uint32_t>(status));
}

// NTSTATUS is signed and its error and warning codes have the top bit set, so one sign test
// separates them from success and informational codes.
bool Failed(NTSTATUS status) { return status < 0; }

// One algorithm provider and one key made from it; the key goes first.
struct CngKey {
  // Null means not held. The destructor relies on this, so a call that fails must leave its handle
  // null.
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;

  CngKey() = default;
  // A copy would hold the same two handles, and the second destructor would close them again.
  CngKey(const CngKey&) = delete;
  CngKey& operator=(const CngKey&) = delete;
  // Copes with a half-built object too: when an import fails after the provider opened, key is
  // null and only the provider is closed.
  ~CngKey() {
    if (key != nullptr) BCryptDestroyKey(key);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Error OpenProvider(CngKey& out) {
  const NTSTATUS status = BCryptOpenAlgorithmProvider(&out.alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (Failed(status)) {
    out.alg = nullptr;
    return CngError("BCryptOpenAlgorithmProvider", status);
  }
  return Error();
}

// A BCRYPT_ECCKEY_BLOB header followed by `fields`.
std::vector<uint8_t> Blob(ULONG magic, std::span<const uint8_t> fields) {
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = magic;
  // The size of one coordinate, not of all the fields. A public blob is 8 header bytes plus 2 *
  // 32, so 72 in all, yet cbKey is 32.
  header.cbKey = kCoordinateSize;
  std::vector<uint8_t> blob(sizeof header + fields.size());
  std::memcpy(blob.data(), &header, sizeof header);
  std::copy(fields.begin(), fields.end(), blob.begin() + sizeof header);
  return blob;
}

// Takes the blob by value because it is overwritten here. After a failed import `out` still owns
// the open provider, and its destructor closes it.
Error Import(CngKey& out, const wchar_t* type, std::vector<uint8_t> blob) {
  LV_TRY(OpenProvider(out));
  const NTSTATUS status =
      BCryptImportKeyPair(out.alg, nullptr, type, &out.key, blob.data(), static_cast<ULONG>(blob.size()), 0);
  // Comes before the status check so that success and failure both clear the copy, which may
  // contain d. Unlike a plain memset, SecureZeroMemory is not optimized away.
  SecureZeroMemory(blob.data(), blob.size());
  if (Failed(status)) {
    out.key = nullptr;
    return CngError("BCryptImportKeyPair", status);
  }
  return Error();
}

Result<std::array<uint8_t, kDigestSize>> Sha256(std::span<const uint8_t> message) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (Failed(status)) return CngError("BCryptOpenAlgorithmProvider", status);
  std::array<uint8_t, kDigestSize> digest{};
  // The const_cast is needed because the parameter is not declared const; BCryptHash only reads
  // the message.
  status = BCryptHash(alg, nullptr, 0, const_cast<PUCHAR>(message.data()), static_cast<ULONG>(message.size()),
                      digest.data(), static_cast<ULONG>(digest.size()));
  // Closed before the status is examined, so a failed hash does not leak the provider.
  BCryptCloseAlgorithmProvider(alg, 0);
  if (Failed(status)) return CngError("BCryptHash", status);
  return digest;
}

}  // namespace

// Two separate types over the same handles, so the compiler rejects a public key where SignMessage
// or ExportPrivate wants a private one.
struct PublicState : CngKey {};
struct PrivateState : CngKey {};

Result<std::shared_ptr<const PublicState>> ImportPublic(const PublicKeyBytes& bytes) {
  auto state = std::make_shared<PublicState>();
  if (Error err = Import(*state, BCRYPT_ECCPUBLIC_BLOB, Blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, bytes))) {
    return Errorf("公鑰不是 P-256 曲線上的點：%w", err);
  }
  // Handed out as pointer to const: the handles stay fixed after import, and the last shared_ptr
  // to go closes them.
  return std::shared_ptr<const PublicState>(std::move(state));
}

Result<std::shared_ptr<const PrivateState>> ImportPrivate(const PrivateKeyBytes& bytes) {
  auto state = std::make_shared<PrivateState>();
  LV_TRY(Import(*state, BCRYPT_ECCPRIVATE_BLOB, Blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, bytes)));
  return std::shared_ptr<const PrivateState>(std::move(state));
}

Result<std::shared_ptr<const PrivateState>> GeneratePrivate() {
  auto state = std::make_shared<PrivateState>();
  LV_TRY(OpenProvider(*state));
  // 256 is the curve's length in bits, matching the 32 bytes of kCoordinateSize.
  NTSTATUS status = BCryptGenerateKeyPair(state->alg, &state->key, 256, 0);
  if (Failed(status)) {
    state->key = nullptr;
    return CngError("BCryptGenerateKeyPair", status);
  }
  // A generated key cannot be used until it is finalized, so this must precede any signing or
  // export. If it fails, the key handle is real and the destructor destroys it.
  status = BCryptFinalizeKeyPair(state->key, 0);
  if (Failed(status)) return CngError("BCryptFinalizeKeyPair", status);
  return std::shared_ptr<const PrivateState>(std::move(state));
}

// The reverse of ImportPrivate: exports header and fields into one buffer, checks the header, and
// returns only the fields after it.
Result<PrivateKeyBytes> ExportPrivate(const PrivateState& state) {
  std::array<uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + kPrivateKeySize> blob{};
  ULONG written = 0;
  const NTSTATUS status = BCryptExportKey(state.key, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(),
                                          static_cast<ULONG>(blob.size()), &written, 0);
  if (Failed(status)) return CngError("BCryptExportKey", status);
  BCRYPT_ECCKEY_BLOB header{};
  std::memcpy(&header, blob.data(), sizeof header);
  // The fields are copied only if CNG filled the whole buffer and named a private P-256 key with
  // 32-byte coordinates; otherwise the offsets below would not fit the data.
  if (written != blob.size() || header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || header.cbKey != kCoordinateSize) {
    SecureZeroMemory(blob.data(), blob.size());
    return Errorf("BCryptExportKey: 非預期的金鑰格式（%d 位元組）", written);
  }
  PrivateKeyBytes bytes{};
  std::copy(blob.begin() + sizeof header, blob.end(), bytes.begin());
  SecureZeroMemory(blob.data(), blob.size());
  return bytes;
}

Result<Signature> SignMessage(const PrivateState& state, std::span<const uint8_t> message) {
  LV_ASSIGN_OR_RETURN(auto digest, Sha256(message));
  Signature signature{};
  ULONG written = 0;
  // CNG signs the digest, not the message, so the SHA-256 step comes first. The padding argument
  // is null because ECDSA has none.
  const NTSTATUS status = BCryptSignHash(state.key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                         signature.data(), static_cast<ULONG>(signature.size()), &written, 0);
  if (Failed(status)) return CngError("BCryptSignHash", status);
  // r and s must fill the array, 32 bytes each; a shorter result would leave zero bytes at the end
  // that look like part of the signature.
  if (written != signature.size())
    return Errorf("BCryptSignHash: 簽章長度 %d 位元組，應為 %d", written, kSignatureSize);
  return signature;
}

// An empty Error means the signature matches. A failure to hash the message returns its own error,
// without kErrBadSignature, since nothing was verified then.
Error VerifyMessage(const PublicState& state, std::span<const uint8_t> message, const Signature& signature) {
  LV_ASSIGN_OR_RETURN(auto digest, Sha256(message));
  const NTSTATUS status = BCryptVerifySignature(state.key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                                const_cast<PUCHAR>(signature.data()),
                                                static_cast<ULONG>(signature.size()), 0);
  if (!Failed(status)) return Error();
  if (status == kStatusInvalidSignature) return kErrBadSignature;
  // Any other refusal (r or s out of range, say) is no valid signature
  // either; the call's status is kept for whoever reads the log.
  return Errorf("%w（%w）", kErrBadSignature, CngError("BCryptVerifySignature", status));
}

}  // namespace detail
}  // namespace lv::signing
