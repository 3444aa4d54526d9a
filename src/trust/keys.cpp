/*
 * Converts P-256 keys to and from prefixed base64url text and keeps private keys in files. Saving
 * goes from the exported bytes through EncodeKeyFile to an atomic write; loading checks the file's
 * type and size, then passes its text through ParseKeyFile, DecodePrefixed and DecodeBase64Url to
 * the key import. LoadOrCreateKeyFile joins the two paths. Scope guards overwrite the secret
 * buffers that the loading, parsing and saving functions hold, on error returns too.
 */
#include "trust/keys.h"

#include <algorithm>

#include "base/format.h"
#include "base/scope_guard.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace lv::trust {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet; -1 for all other characters, among them '=', '+' and '/'.
int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The characters that `size` bytes take in base64url without padding.
constexpr size_t EncodedSize(size_t size) { return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1); }

// Overwrites a secret copy when it goes out of scope. (A volatile write, so
// that the compiler keeps it for memory that is about to be freed.)
void Wipe(std::span<uint8_t> bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}
void Wipe(std::string& text) { Wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())); }

// `text` less `prefix` and decoded to exactly `size` bytes.
Result<std::vector<uint8_t>> DecodePrefixed(std::string_view text, std::string_view prefix, size_t size) {
  if (!text.starts_with(prefix)) return Errorf("開頭不是 %q", prefix);
  text.remove_prefix(prefix.size());
  // Checked before decoding, as the text length fixes the decoded size: 64 bytes take 21 * 4 + 2 =
  // 86 characters, 91 with the prefix. The message counts the prefix in both numbers.
  if (text.size() != EncodedSize(size)) {
    return Errorf("長度不對（%d 個字元，應為 %d）", text.size() + prefix.size(), EncodedSize(size) + prefix.size());
  }
  return DecodeBase64Url(text);
}

}  // namespace

std::string EncodeBase64Url(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(EncodedSize(bytes.size()));
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two characters, two give three, with the missing low bits zero. 0xFF
    // becomes the digits 63 and 48, "_w".
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    for (size_t k = 0; k <= rest; ++k) text += kAlphabet[(group >> (18 - 6 * k)) & 63];
  }
  return text;
}

Result<std::vector<uint8_t>> DecodeBase64Url(std::string_view text) {
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Errorf("base64url 長度不對（%d 個字元）", text.size());
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int value = DigitValue(text[i]);
    if (value < 0) return Errorf("base64url 中有不該出現的字元（第 %d 個）", i + 1);
    group = (group << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(group >> bits));
      // Keeps just the bits not yet written, so that `group` stays small and the test after the
      // loop sees only leftovers. "_w" yields 0xFF and leaves 0; "_x" yields the same byte but
      // leaves 1 and is refused.
      group &= (1u << bits) - 1;
    }
  }
  // What is left are the last character's unused bits: an encoder writes
  // them as zeros, so anything else is a second spelling of the same bytes.
  if (group != 0) return NewError("base64url 最後一個字元的多餘位元不是 0");
  return bytes;
}

std::string EncodePublicKey(const signing::PublicKey& key) {
  return std::string(kPublicKeyPrefix) + EncodeBase64Url(key.bytes());
}

Result<signing::PublicKey> ParsePublicKey(std::string_view text) {
  Result<std::vector<uint8_t>> bytes = DecodePrefixed(text, kPublicKeyPrefix, signing::kPublicKeySize);
  if (!bytes) return Errorf("教室公鑰格式不對：%w", bytes.error());
  Result<signing::PublicKey> key = signing::PublicKey::Import(*bytes);
  if (!key) return Errorf("教室公鑰格式不對：%w", key.error());
  return key;
}

std::string EncodeKeyFile(const signing::PrivateKeyBytes& bytes) {
  return std::string(kKeyFilePrefix) + EncodeBase64Url(bytes) + "\n";
}

Result<signing::PrivateKey> ParseKeyFile(std::string_view text) {
  // One line, ended as this module writes it.
  if (!text.ends_with('\n')) return NewError("結尾不是換行");
  // Removes exactly one newline; a "\r" or a second newline before it fails the length check.
  text.remove_suffix(1);
  Result<std::vector<uint8_t>> bytes = DecodePrefixed(text, kKeyFilePrefix, signing::kPrivateKeySize);
  if (!bytes) return bytes.error();
  // Set up only once `bytes` is known to hold a value; it runs after the import has read them.
  const ScopeGuard wipe = [&] { Wipe(*bytes); };
  return signing::PrivateKey::Import(*bytes);
}

Error SaveKeyFile(std::string_view file, const signing::PrivateKey& key) {
  LV_ASSIGN_OR_RETURN(signing::PrivateKeyBytes bytes, key.Export());
  std::string text = EncodeKeyFile(bytes);
  // In place before the first step that can fail on disk, so both copies are also overwritten on
  // an early return.
  const ScopeGuard wipe = [&] {
    Wipe(bytes);
    Wipe(text);
  };
  const std::string folder = path::Dir(file);
  // An empty folder or "." is the current directory, which needs no creating.
  if (!folder.empty() && folder != ".") LV_TRY(fs::MkdirAll(folder, 0700));
  return fs::WriteFileAtomic(file, text, fs::Access::kOwnerOnly);
}

Result<signing::PrivateKey> LoadKeyFile(std::string_view file) {
  // A failed Stat is passed on as it is, so that LoadOrCreateKeyFile can recognise a missing file.
  LV_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Stat(file));
  if (!info.is_regular) return Errorf("金鑰檔壞了（%s）：不是一般檔案", file);
  if (info.size > kKeyFileLimit) {
    return Errorf("金鑰檔壞了（%s）：檔案太大（%d 位元組，上限 %d）", file, info.size, kKeyFileLimit);
  }
  LV_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(file));
  const ScopeGuard wipe = [&] { Wipe(text); };
  // It may have grown since it was looked at.
  if (text.size() > kKeyFileLimit) {
    return Errorf("金鑰檔壞了（%s）：檔案太大（%d 位元組，上限 %d）", file, text.size(), kKeyFileLimit);
  }
  Result<signing::PrivateKey> key = ParseKeyFile(text);
  if (!key) return Errorf("金鑰檔壞了（%s）：%w", file, key.error());
  return key;
}

Result<signing::PrivateKey> LoadOrCreateKeyFile(std::string_view file) {
  Result<signing::PrivateKey> loaded = LoadKeyFile(file);
  // Only a missing file leads to a new key. A damaged or unreadable one is returned as an error,
  // since a new key in its place would destroy the old one.
  if (loaded || !Is(loaded.error(), fs::kErrNotExist)) return loaded;
  LV_ASSIGN_OR_RETURN(signing::PrivateKey key, signing::PrivateKey::Generate());
  // Saved before it is returned: if writing fails the caller gets the error, not a key that would
  // be gone at the next start.
  LV_TRY(SaveKeyFile(file, key));
  return key;
}

}  // namespace lv::trust
