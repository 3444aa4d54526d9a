// The classroom's keys in their stored and written forms.
//
// The teacher's computer holds the classroom key pair; its private half is
// the hub key file and never leaves that computer. Every other computer
// holds only the public half, given to the installer as a property or to a
// program on its command line in the text form below. Each node also holds
// a key pair of its own, in the node key file beside node.json, which the
// hub pins to the node's id.
//
// Text forms (base64url without padding, RFC 4648 section 5):
//   public key        "lvk1:" + base64url(X || Y)        91 characters
//   private key file  "lvs1:" + base64url(X || Y || d) + "\n"
// Parsing is strict: a wrong prefix, length, character, padding or non-zero
// unused bits is an error, as is a value that is no key of P-256. Nothing
// is trimmed or fixed up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/signing.h"

namespace lv::trust {

inline constexpr std::string_view kPublicKeyPrefix = "lvk1:";
inline constexpr std::string_view kKeyFilePrefix = "lvs1:";
// Larger than any key file this system writes (134 bytes), so that a file
// of any other size is refused before it is read whole.
inline constexpr uint64_t kKeyFileLimit = 1024;
// The files' names in the folder of their program's data.
inline constexpr std::string_view kHubKeyFileName = "hub.key";
inline constexpr std::string_view kNodeKeyFileName = "node.key";

std::string EncodeBase64Url(std::span<const uint8_t> bytes);
// Exactly the encoding of some bytes: no padding, no white space, the
// unused low bits of the last character zero.
Result<std::vector<uint8_t>> DecodeBase64Url(std::string_view text);

std::string EncodePublicKey(const signing::PublicKey& key);
Result<signing::PublicKey> ParsePublicKey(std::string_view text);

// The content of a private key file, and back. The text is the secret.
std::string EncodeKeyFile(const signing::PrivateKeyBytes& bytes);
Result<signing::PrivateKey> ParseKeyFile(std::string_view text);

// Writes `key` to `file`, owner-only, replacing it whole (readers see the
// old key or the new one), making its folder first.
Error SaveKeyFile(std::string_view file, const signing::PrivateKey& key);
// The key in `file`. A missing file is an error wrapping fs::kErrNotExist;
// a file that is too large, not a regular file or not a key is an error
// naming the file, never replaced by this module.
Result<signing::PrivateKey> LoadKeyFile(std::string_view file);
// The key in `file`, or a new one saved there when the file does not
// exist. Only one process may own a key file.
Result<signing::PrivateKey> LoadOrCreateKeyFile(std::string_view file);

}  // namespace lv::trust
