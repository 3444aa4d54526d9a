// ECDSA P-256 through OpenSSL's libcrypto (the EVP interface of OpenSSL 3;
// the EC_KEY one is deprecated there). OpenSSL speaks DER signatures; they
// are converted to and from r || s with the ECDSA_SIG functions.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "platform/signing.h"

namespace lv::signing {
namespace detail {

namespace {

constexpr char kGroupName[] = "prime256v1";
// The width of X, Y, d, r and s alike: P-256 numbers have 256 bits, so 32 bytes. The stored
// private key is three of them, 96 bytes.
constexpr size_t kCoordinateSize = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
// Clears the number's memory before freeing it, since a Bn also holds the private scalar during
// import and export.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// The failed call and OpenSSL's first queued reason; the queue is emptied
// so that the next failure on this thread starts clean.
Error CryptoError(const char* call) {
  // Takes the oldest entry, usually nearest the cause. Zero means that nothing was queued, and
  // then only the name of the call is reported.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("%s: 失敗", call);
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return Errorf("%s: %s", call, text);
}

// The uncompressed encoding that OpenSSL reads: 0x04 || X || Y.
std::array<uint8_t, 1 + kPublicKeySize> Uncompressed(std::span<const uint8_t> xy) {
  // The result has 65 bytes: X starts at index 1 and Y at index 33. The copy has no bound of its
  // own, so xy must not exceed kPublicKeySize; both importers pass exactly 64 bytes.
  std::array<uint8_t, 1 + kPublicKeySize> point{};
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::copy(xy.begin(), xy.end(), point.begin() + 1);
  return point;
}

// A key from its parameters; `selection` says which halves they hold.
Result<Pkey> FromData(OSSL_PARAM_BLD* bld, int selection) {
  // The builder keeps pointers to the pushed strings, bytes and numbers and copies their contents
  // only here. Whatever the caller pushed must therefore stay alive until this call.
  Params params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return CryptoError("OSSL_PARAM_BLD_to_param");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx) return CryptoError("EVP_PKEY_CTX_new_from_name");
  if (EVP_PKEY_fromdata_init(ctx.get()) <= 0) return CryptoError("EVP_PKEY_fromdata_init");
  EVP_PKEY* raw = nullptr;
  // On success the new key belongs to us, and the returned Pkey takes it over. The importers still
  // run CheckKey on it before they let it out.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) return CryptoError("EVP_PKEY_fromdata");
  return Pkey(raw);
}

// OpenSSL's own checks of a key just made from outside bytes: the point
// on the curve and not at infinity; with the private half, d in range and
// matching the point.
Error CheckKey(EVP_PKEY* key, bool with_private) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return CryptoError("EVP_PKEY_CTX_new_from_pkey");
  if (with_private) {
    if (EVP_PKEY_check(ctx.get()) != 1) return CryptoError("EVP_PKEY_check");
  } else if (EVP_PKEY_public_check(ctx.get()) != 1) {
    return CryptoError("EVP_PKEY_public_check");
  }
  return Error();
}

// Writes one number of the key big-endian at the full width of `out`. A BIGNUM does not keep
// leading zeros, so an X whose top byte is zero has only 31 significant bytes; the padding puts
// the zero back and keeps the fields behind it at their offsets. A number too large for `out` is
// an error and is not cut.
Error ExportBn(EVP_PKEY* key, const char* name, std::span<uint8_t> out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return CryptoError("EVP_PKEY_get_bn_param");
  const Bn bn(raw);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    return CryptoError("BN_bn2binpad");
  }
  return Error();
}

}  // namespace

// Both states wrap an EVP_PKEY, but as separate types, so a key imported as public cannot be
// handed to SignMessage. The key is freed with the last shared_ptr to its state.
struct PublicState {
  Pkey key;
};
struct PrivateState {
  Pkey key;
};

Result<std::shared_ptr<const PublicState>> ImportPublic(const PublicKeyBytes& bytes) {
  const auto point = Uncompressed(bytes);
  const ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return CryptoError("OSSL_PARAM_BLD_new");
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return CryptoError("OSSL_PARAM_BLD_push");
  }
  Result<Pkey> key = FromData(bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!key) return Errorf("公鑰不是 P-256 曲線上的點：%w", key.error());
  if (Error err = CheckKey(key->get(), false)) return Errorf("公鑰不是 P-256 曲線上的點：%w", err);
  return std::shared_ptr<const PublicState>(new PublicState{std::move(*key)});
}

// Splits the 96 bytes into the point (0 to 63) and d (64 to 95) and builds one key from both. The
// errors carry no prefix of their own, as PrivateKey::Import wraps them.
Result<std::shared_ptr<const PrivateState>> ImportPrivate(const PrivateKeyBytes& bytes) {
  const std::span<const uint8_t> all(bytes);
  const auto point = Uncompressed(all.first(kPublicKeySize));
  const std::span<const uint8_t> d = all.subspan(kPublicKeySize);
  const Bn scalar(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
  if (!scalar) return CryptoError("BN_bin2bn");
  const ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return CryptoError("OSSL_PARAM_BLD_new");
  // OpenSSL takes the point as an octet string but d as an integer in the machine's byte order,
  // hence the detour through a BIGNUM.
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
    return CryptoError("OSSL_PARAM_BLD_push");
  }
  LV_ASSIGN_OR_RETURN(Pkey key, FromData(bld.get(), EVP_PKEY_KEYPAIR));
  // A d that does not belong to X || Y already fails here, before PrivateKey::Import gets to its
  // probe signature.
  LV_TRY(CheckKey(key.get(), true));
  return std::shared_ptr<const PrivateState>(new PrivateState{std::move(key)});
}

Result<std::shared_ptr<const PrivateState>> GeneratePrivate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroupName);
  if (raw == nullptr) return CryptoError("EVP_PKEY_Q_keygen");
  return std::shared_ptr<const PrivateState>(new PrivateState{Pkey(raw)});
}

// Fills X at 0, Y at 32 and d at 64, the layout that ImportPrivate reads. PrivateKey::Generate
// also relies on it, taking the public key from the first 64 bytes.
Result<PrivateKeyBytes> ExportPrivate(const PrivateState& state) {
  PrivateKeyBytes bytes{};
  const std::span<uint8_t> all(bytes);
  LV_TRY(ExportBn(state.key.get(), OSSL_PKEY_PARAM_EC_PUB_X, all.subspan(0, kCoordinateSize)));
  LV_TRY(ExportBn(state.key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, all.subspan(kCoordinateSize, kCoordinateSize)));
  LV_TRY(ExportBn(state.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, all.subspan(kPublicKeySize)));
  return bytes;
}

Result<Signature> SignMessage(const PrivateState& state, std::span<const uint8_t> message) {
  const MdCtx md(EVP_MD_CTX_new());
  if (!md) return CryptoError("EVP_MD_CTX_new");
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, state.key.get()) != 1) {
    return CryptoError("EVP_DigestSignInit");
  }
  // A P-256 signature in DER is at most 72 bytes; ask for the bound anyway.
  size_t der_size = 0;
  if (EVP_DigestSign(md.get(), nullptr, &der_size, message.data(), message.size()) != 1) {
    return CryptoError("EVP_DigestSign");
  }
  std::string der(der_size, '\0');
  // The first call gave an upper bound; this one signs and sets der_size to the real length. The
  // bound of 72 is 2 bytes of header plus twice 2 + 33, as a number with its top bit set gets an
  // extra zero byte. Smaller numbers give less, so der_size and not der.size() is the length to
  // parse.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_size, message.data(),
                     message.size()) != 1) {
    return CryptoError("EVP_DigestSign");
  }
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const Sig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  if (!sig) return CryptoError("d2i_ECDSA_SIG");
  Signature out{};
  // r and s are borrowed from sig and must not be freed here. They are padded to 32 bytes each
  // because DER drops leading zeros, while s must always begin at byte 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), kCoordinateSize) != kCoordinateSize ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + kCoordinateSize, kCoordinateSize) != kCoordinateSize) {
    return CryptoError("BN_bn2binpad");
  }
  return out;
}

Error VerifyMessage(const PublicState& state, std::span<const uint8_t> message, const Signature& signature) {
  Sig sig(ECDSA_SIG_new());
  if (!sig) return CryptoError("ECDSA_SIG_new");
  BIGNUM* r = BN_bin2bn(signature.data(), kCoordinateSize, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + kCoordinateSize, kCoordinateSize, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. They are freed by hand in
  // this branch alone; after it, sig frees them. BN_free accepts null, so it does not matter which
  // of the two is missing.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return CryptoError("ECDSA_SIG_set0");
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer itself; it then has to be released
  // with OPENSSL_free, which `owned` does on every later return.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return CryptoError("i2d_ECDSA_SIG");
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
  const MdCtx md(EVP_MD_CTX_new());
  if (!md) return CryptoError("EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, state.key.get()) != 1) {
    return CryptoError("EVP_DigestVerifyInit");
  }
  // Hashes the message and checks it against the rebuilt DER in one call. Failures while preparing
  // it were returned through CryptoError, so they do not wrap kErrBadSignature and callers can
  // tell them apart with Is.
  const int verdict = EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_size), message.data(), message.size());
  if (verdict == 1) return Error();
  // 0 is a signature that does not verify; OpenSSL also reports r or s out
  // of range as a failure of the call, which for us is the same verdict.
  ERR_clear_error();
  return kErrBadSignature;
}

}  // namespace detail
}  // namespace lv::signing
