// Any text may be given as the classroom key, and a key file may hold
// anything: the parsers must fail as error values, and what they accept
// must be the one spelling that this system writes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trust/keys.h"
#include "trust/proof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = lv::trust::DecodeBase64Url(text); bytes.ok()) {
    if (lv::trust::EncodeBase64Url(*bytes) != text) __builtin_trap();
  }
  if (auto key = lv::trust::ParsePublicKey(text); key.ok()) {
    if (lv::trust::EncodePublicKey(*key) != text) __builtin_trap();
  }
  if (auto key = lv::trust::ParseKeyFile(text); key.ok()) {
    auto bytes = key->Export();
    if (!bytes.ok() || lv::trust::EncodeKeyFile(*bytes) != text) __builtin_trap();
    if (lv::trust::EncodePublicKey(key->public_key()).size() != 91) __builtin_trap();
  }
  if (auto challenge = lv::trust::ParseChallenge(text); challenge.ok()) {
    if (lv::trust::EncodeChallenge(*challenge) != text) __builtin_trap();
  }
  if (auto signature = lv::trust::ParseSignature(text); signature.ok()) {
    if (lv::trust::EncodeSignature(*signature) != text) __builtin_trap();
  }
  return 0;
}
