/*
 * Turns the facts of a proof into one byte string, then signs that string or checks a signature
 * over it. For each of the three kinds, signer and verifier call the same message function, so a
 * change to its tag, field order or encoding alters both sides at once and stops older peers from
 * agreeing. Message does the encoding, and the shared Verify folds each failure into the sentinel
 * of its kind. The challenge and signature codecs carry the fixed-size values as text and refuse
 * other lengths. Nothing is kept between calls.
 */
#include "trust/proof.h"

#include <algorithm>

#include "base/format.h"
#include "platform/sys.h"
#include "trust/keys.h"

namespace lv::trust {

const Error kErrHubNotProven = NewError("這個 Hub 無法證明它是老師電腦上的 Hub");
const Error kErrNodeNotProven = NewError("這台電腦無法證明它是這個節點");
const Error kErrDiscoveryNotProven = NewError("這個回應不是老師電腦上的 Hub 發出的");

namespace {

// The domain tags: one per kind of proof and version of its layout.
constexpr std::string_view kHubProofTag = "lumenvale hub proof 1";
constexpr std::string_view kNodeProofTag = "lumenvale node proof 1";
constexpr std::string_view kDiscoveryProofTag = "lumenvale discovery proof 1";

// A message under construction: the tag, then fields, each as a 4-byte
// big-endian length and the bytes.
class Message {
 public:
  // The tag goes in as an ordinary length-prefixed field, so where it ends is as unambiguous as
  // for the others.
  explicit Message(std::string_view tag) { Field(tag); }

  // The three bytes 61 62 63 are appended as 00 00 00 03 61 62 63. An empty field still leaves its
  // four zero length bytes, so it differs from an absent one.
  void Field(std::span<const uint8_t> bytes) {
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(size >> shift));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void Field(std::string_view text) { Field(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }
  // A text field that a peer gave, bounded.
  Error Text(const char* what, std::string_view text) {
    // The bound counts bytes, not characters: 512 pass and 513 fail. It is tested before anything
    // is appended.
    if (text.size() > kMaxProofField) {
      return Errorf("%s太長（%d 位元組，上限 %d）", what, text.size(), kMaxProofField);
    }
    Field(text);
    return Error();
  }
  // 16 bytes of address (IPv4 as IPv4-mapped IPv6) and 2 of port, big-endian.
  void Endpoint(const net::Endpoint& endpoint) {
    // The zero fill supplies the first ten bytes of the mapped IPv4 form, so both branches yield
    // 18 bytes.
    std::array<uint8_t, 18> bytes{};
    if (endpoint.ip.v6) {
      std::copy(endpoint.ip.bytes.begin(), endpoint.ip.bytes.end(), bytes.begin());
    } else {
      bytes[10] = 0xff;
      bytes[11] = 0xff;
      std::copy(endpoint.ip.bytes.begin(), endpoint.ip.bytes.begin() + 4, bytes.begin() + 12);
    }
    // Port 8080 is 0x1F90 and is stored as 1F 90, whatever the host's byte order.
    bytes[16] = static_cast<uint8_t>(endpoint.port >> 8);
    bytes[17] = static_cast<uint8_t>(endpoint.port);
    Field(bytes);
  }
  void Port(uint16_t port) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    Field(bytes);
  }

  // Empties the builder, so it is the last call made on a Message.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// The proof's verdict: its sentinel, with the cause when it was not a plain
// mismatch.
Error Verify(const signing::PublicKey& key, const Result<std::vector<uint8_t>>& message,
             std::span<const uint8_t> signature, const Error& sentinel) {
  // Input that cannot be encoded counts as a failed proof too, so a caller can test for the one
  // sentinel whatever went wrong.
  if (!message) return Errorf("%w：%w", sentinel, message.error());
  if (Error err = key.Verify(*message, signature)) return Errorf("%w（%w）", sentinel, err);
  return Error();
}

}  // namespace

Result<Challenge> NewChallenge() {
  Challenge challenge{};
  // A failure of the random source returns here, so a challenge that was not filled is not handed
  // out.
  LV_TRY(sys::RandomBytes(challenge));
  return challenge;
}

std::string EncodeChallenge(const Challenge& challenge) { return EncodeBase64Url(challenge); }

namespace {
template <size_t N>
Result<std::array<uint8_t, N>> ParseFixed(std::string_view text, const char* what) {
  // Checked before decoding, so that a long text costs nothing.
  constexpr size_t kCharacters = (N * 8 + 5) / 6;
  // Base64url without padding needs the bit count divided by 6, rounded up: for 32 bytes, (256 +
  // 5) / 6 = 43 characters.
  if (text.size() != kCharacters) return Errorf("%s長度不對（%d 個字元，應為 %d）", what, text.size(), kCharacters);
  Result<std::vector<uint8_t>> bytes = DecodeBase64Url(text);
  if (!bytes) return Errorf("%s格式不對：%w", what, bytes.error());
  std::array<uint8_t, N> out{};
  // The copy has no bound of its own and relies on the length check: 43 characters hold 258 bits,
  // which is at most 32 whole bytes.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}
}  // namespace

Result<Challenge> ParseChallenge(std::string_view text) { return ParseFixed<kChallengeSize>(text, "挑戰值"); }

std::string EncodeSignature(const signing::Signature& signature) { return EncodeBase64Url(signature); }

Result<signing::Signature> ParseSignature(std::string_view text) {
  return ParseFixed<signing::kSignatureSize>(text, "簽章");
}

Result<std::vector<uint8_t>> HubProofMessage(const HubProofInput& input) {
  Message message(kHubProofTag);
  message.Field(input.challenge);
  // A node id that is too long ends the build here, so no partial message gets signed.
  LV_TRY(message.Text("節點代號", input.node_id));
  message.Endpoint(input.hub);
  return message.Take();
}

Result<signing::Signature> SignHubProof(const signing::PrivateKey& classroom_key, const HubProofInput& input) {
  // When signing, an encoding error is returned as it is; only the verifying side wraps it in a
  // sentinel.
  LV_ASSIGN_OR_RETURN(std::vector<uint8_t> message, HubProofMessage(input));
  return classroom_key.Sign(message);
}

Error VerifyHubProof(const signing::PublicKey& classroom_key, const HubProofInput& input,
                     std::span<const uint8_t> signature) {
  return Verify(classroom_key, HubProofMessage(input), signature, kErrHubNotProven);
}

Result<std::vector<uint8_t>> NodeProofMessage(const NodeProofInput& input) {
  Message message(kNodeProofTag);
  message.Field(input.challenge);
  LV_TRY(message.Text("節點代號", input.node_id));
  // Node id and session are neighbours, and their length prefixes keep "ab", "c" apart from "a",
  // "bc".
  LV_TRY(message.Text("連線代號", input.session));
  message.Endpoint(input.hub);
  return message.Take();
}

Result<signing::Signature> SignNodeProof(const signing::PrivateKey& node_key, const NodeProofInput& input) {
  LV_ASSIGN_OR_RETURN(std::vector<uint8_t> message, NodeProofMessage(input));
  return node_key.Sign(message);
}

Error VerifyNodeProof(const signing::PublicKey& node_key, const NodeProofInput& input,
                      std::span<const uint8_t> signature) {
  return Verify(node_key, NodeProofMessage(input), signature, kErrNodeNotProven);
}

Result<std::vector<uint8_t>> DiscoveryProofMessage(const DiscoveryProofInput& input) {
  // Checked while the port is still 64 bits wide: after the cast below, 65537 would have become
  // port 1.
  if (input.port < 1 || input.port > 65535) return Errorf("埠號 %d 不在 1-65535 之間", input.port);
  Message message(kDiscoveryProofTag);
  message.Field(input.nonce);
  LV_TRY(message.Text("Hub 名稱", input.name));
  LV_TRY(message.Text("Hub 位址", input.address));
  message.Port(static_cast<uint16_t>(input.port));
  LV_TRY(message.Text("版本", input.version));
  return message.Take();
}

Result<signing::Signature> SignDiscoveryProof(const signing::PrivateKey& classroom_key,
                                              const DiscoveryProofInput& input) {
  LV_ASSIGN_OR_RETURN(std::vector<uint8_t> message, DiscoveryProofMessage(input));
  return classroom_key.Sign(message);
}

Error VerifyDiscoveryProof(const signing::PublicKey& classroom_key, const DiscoveryProofInput& input,
                           std::span<const uint8_t> signature) {
  return Verify(classroom_key, DiscoveryProofMessage(input), signature, kErrDiscoveryNotProven);
}

}  // namespace lv::trust
