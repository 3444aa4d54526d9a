// The proofs that classroom computers ask of each other, as pure functions
// over the signing facility. The exact bytes signed are in ARCHITECTURE.md
// ("Trust"); in short, each message is a domain tag and then its fields,
// each preceded by its length, so that no proof can be read as another kind
// and no two field lists sign the same bytes.
//
//   hub proof        the hub's classroom key over the node's fresh
//                    challenge, the node's id and the hub's address as the
//                    node dialed it. A rogue that forwards the challenge
//                    to the real hub gets a proof for the real hub's
//                    address, not its own.
//   node proof       the node's own key over the hub's fresh challenge, the
//                    node's id, the session and the hub's address.
//   discovery proof  the classroom key over the searching launcher's nonce
//                    and the reply's own fields.
//
// A verification failure wraps the proof's sentinel below (and
// signing::kErrBadSignature when the signature did not match); its text is
// plain enough to show to a teacher.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net.h"
#include "platform/signing.h"

namespace lv::trust {

// Challenges and nonces are 32 fresh random bytes each, never reused.
inline constexpr size_t kChallengeSize = 32;
using Challenge = std::array<uint8_t, kChallengeSize>;
// No text field of a proof is longer (a node id, a hub's name, a session).
inline constexpr size_t kMaxProofField = 512;

extern const Error kErrHubNotProven;        // the hub did not prove it holds the classroom key
extern const Error kErrNodeNotProven;       // the node did not prove it holds its pinned key
extern const Error kErrDiscoveryNotProven;  // the reply was not made by the classroom's hub

Result<Challenge> NewChallenge();

// Text forms for messages: base64url of exactly the right length.
std::string EncodeChallenge(const Challenge& challenge);
Result<Challenge> ParseChallenge(std::string_view text);
std::string EncodeSignature(const signing::Signature& signature);
Result<signing::Signature> ParseSignature(std::string_view text);

// The hub's address on the connection: the local end of the accepted
// connection on the hub, the address it connected to on the node. IPv4 and
// IPv4-mapped IPv6 are one address here, since a dual-stack listener sees
// the one as the other.
struct HubProofInput {
  Challenge challenge{};
  std::string_view node_id;
  net::Endpoint hub;
};
Result<std::vector<uint8_t>> HubProofMessage(const HubProofInput& input);
Result<signing::Signature> SignHubProof(const signing::PrivateKey& classroom_key, const HubProofInput& input);
Error VerifyHubProof(const signing::PublicKey& classroom_key, const HubProofInput& input,
                     std::span<const uint8_t> signature);

// `session` is the session's identifier as the hub named it to the node;
// `hub` as above.
struct NodeProofInput {
  Challenge challenge{};
  std::string_view node_id;
  std::string_view session;
  net::Endpoint hub;
};
Result<std::vector<uint8_t>> NodeProofMessage(const NodeProofInput& input);
Result<signing::Signature> SignNodeProof(const signing::PrivateKey& node_key, const NodeProofInput& input);
Error VerifyNodeProof(const signing::PublicKey& node_key, const NodeProofInput& input,
                      std::span<const uint8_t> signature);

// The reply's fields as the reply carries them; `address` is the hub's
// address as the reply states it (the searcher checks that it is the one it
// will dial). `port` must be 1-65535.
struct DiscoveryProofInput {
  Challenge nonce{};
  std::string_view name;
  std::string_view address;
  int64_t port = 0;
  std::string_view version;
};
Result<std::vector<uint8_t>> DiscoveryProofMessage(const DiscoveryProofInput& input);
Result<signing::Signature> SignDiscoveryProof(const signing::PrivateKey& classroom_key,
                                              const DiscoveryProofInput& input);
Error VerifyDiscoveryProof(const signing::PublicKey& classroom_key, const DiscoveryProofInput& input,
                           std::span<const uint8_t> signature);

}  // namespace lv::trust
