// The proofs: their exact bytes (ARCHITECTURE.md, "Trust"), and that a
// proof made for one challenge, node, session, address or kind verifies
// for nothing else.
#include "trust/proof.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace lv::trust {
namespace {

// Two digits per byte, high half first: 0x98 becomes "98".
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The bytes 0, 1, 2 and so on up to 31. A fixed challenge makes the expected messages exact, and a
// byte out of place would show.
Challenge Counting() {
  Challenge challenge{};
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i);
  return challenge;
}

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
net::Endpoint At(const char* ip, uint16_t port) { return net::Endpoint{*net::IpAddress::Parse(ip), port}; }

// Two keys for every test: the classroom's and one that is not.
class ProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
    // both keys without checking them.
    ASSIGN_OR_FAIL(classroom_, signing::PrivateKey::Generate());
    ASSIGN_OR_FAIL(stranger_, signing::PrivateKey::Generate());
  }
  // A Result holds either a value or an error, so the members start as errors until SetUp assigns
  // the keys.
  Result<signing::PrivateKey> classroom_ = NewError("unset");
  Result<signing::PrivateKey> stranger_ = NewError("unset");
};

TEST(ProofBytesTest, LayoutIsFixed) {
  // Each field follows its length as four big-endian bytes. The tag has 21 characters, hence
  // 00000015. The address is one field of 18 bytes, hence 00000012: 16 for the address in IPv6
  // form and two for the port, where 39100 is 0x98bc.
  ASSIGN_OR_FAIL(std::vector<uint8_t> hub, HubProofMessage({Counting(), "n1", At("192.168.1.10", 39100)}));
  EXPECT_EQ(Hex(hub),
            "00000015"
            "6c756d656e76616c65206875622070726f6f662031"  // "lumenvale hub proof 1"
            "00000020"
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "00000002"
            "6e31"  // "n1"
            "00000012"
            "00000000000000000000ffffc0a8010a"
            "98bc");  // ::ffff:192.168.1.10, 39100

  // Unlike the hub proof, the address is signed as the text it was given, eight characters here,
  // and the port is a field of its own. The port still takes two bytes, although the input holds a
  // wider integer.
  ASSIGN_OR_FAIL(std::vector<uint8_t> discovery, DiscoveryProofMessage({Counting(), "T", "10.0.0.2", 39100, "0.6.7"}));
  EXPECT_EQ(Hex(discovery),
            "0000001b"
            "6c756d656e76616c6520646973636f766572792070726f6f662031"  // "lumenvale discovery proof 1"
            "00000020"
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "00000001"
            "54"  // "T"
            "00000008"
            "31302e302e302e32"  // "10.0.0.2"
            "00000002"
            "98bc"  // 39100
            "00000005"
            "302e362e37");  // "0.6.7"

  // The length prefixes keep field boundaries: "ab"+"c" is not "a"+"bc".
  ASSIGN_OR_FAIL(auto split_one, DiscoveryProofMessage({Counting(), "ab", "c", 1, "v"}));
  ASSIGN_OR_FAIL(auto split_two, DiscoveryProofMessage({Counting(), "a", "bc", 1, "v"}));
  EXPECT_NE(split_one, split_two);
}

TEST_F(ProofTest, HubProofBindsChallengeNodeAndDialedAddress) {
  const HubProofInput signed_for{Counting(), "node-7", At("192.168.1.10", 39100)};
  // The signature covers the message built from these fields. The verifier builds the message
  // again from its own values, so a difference in one field makes the signature fail.
  ASSIGN_OR_FAIL(signing::Signature proof, SignHubProof(*classroom_, signed_for));
  EXPECT_OK(VerifyHubProof(classroom_->public_key(), signed_for, proof));
  // A dual-stack listener sees the node's IPv4 address as IPv4-mapped.
  EXPECT_OK(VerifyHubProof(classroom_->public_key(), {Counting(), "node-7", At("::ffff:192.168.1.10", 39100)}, proof));

  Challenge other_challenge = Counting();
  // Flips one bit in the last byte, 31 to 30, so a message that left out the end of the challenge
  // would be caught.
  other_challenge[31] ^= 1;
  const struct {
    const char* name;
    HubProofInput input;
  } cases[] = {
      {"another challenge", {other_challenge, "node-7", At("192.168.1.10", 39100)}},
      {"another node", {Counting(), "node-8", At("192.168.1.10", 39100)}},
      // A rogue at .66 that forwards the node's challenge to the real hub
      // gets the real hub's proof for the real hub's address.
      {"another address", {Counting(), "node-7", At("192.168.1.66", 39100)}},
      {"another port", {Counting(), "node-7", At("192.168.1.10", 39101)}},
      {"IPv6", {Counting(), "node-7", At("fe80::1", 39100)}},
  };
  for (const auto& c : cases) {
    // The proof stays the same and only the verifier's input changes, by one field per case.
    const Error err = VerifyHubProof(classroom_->public_key(), c.input, proof);
    EXPECT_TRUE(Is(err, kErrHubNotProven)) << c.name << ": " << err.message();
    // The error matches both the proof's kind and the signature failure beneath it, so a caller
    // can test for either.
    EXPECT_TRUE(Is(err, signing::kErrBadSignature)) << c.name;
  }
  // The same words signed by a key that is not the classroom's.
  ASSIGN_OR_FAIL(signing::Signature forged, SignHubProof(*stranger_, signed_for));
  EXPECT_TRUE(Is(VerifyHubProof(classroom_->public_key(), signed_for, forged), kErrHubNotProven));
}

TEST_F(ProofTest, NodeProofBindsChallengeNodeSessionAndHub) {
  const NodeProofInput signed_for{Counting(), "node-7", "session-42", At("192.168.1.10", 39100)};
  // The second key plays the node here: a node signs with its own key, not with the classroom's.
  ASSIGN_OR_FAIL(signing::Signature proof, SignNodeProof(*stranger_, signed_for));
  EXPECT_OK(VerifyNodeProof(stranger_->public_key(), signed_for, proof));

  Challenge other_challenge = Counting();
  // The first byte this time, 0 to 1. The hub test changes the last one.
  other_challenge[0] ^= 1;
  const struct {
    const char* name;
    NodeProofInput input;
  } cases[] = {
      {"another challenge", {other_challenge, "node-7", "session-42", At("192.168.1.10", 39100)}},
      {"another node", {Counting(), "node-8", "session-42", At("192.168.1.10", 39100)}},
      {"another session", {Counting(), "node-7", "session-43", At("192.168.1.10", 39100)}},
      {"another hub", {Counting(), "node-7", "session-42", At("192.168.1.66", 39100)}},
  };
  for (const auto& c : cases) {
    const Error err = VerifyNodeProof(stranger_->public_key(), c.input, proof);
    EXPECT_TRUE(Is(err, kErrNodeNotProven)) << c.name << ": " << err.message();
  }
  // Another node's key, pinned to this id, does not take its place.
  EXPECT_TRUE(Is(VerifyNodeProof(classroom_->public_key(), signed_for, proof), kErrNodeNotProven));
}

TEST_F(ProofTest, DiscoveryProofBindsNonceAndEveryField) {
  // The name is not ASCII, so its length in bytes differs from its length in characters: four
  // characters are twelve bytes of UTF-8.
  const DiscoveryProofInput signed_for{Counting(), "三年二班", "192.168.1.10", 39100, "0.6.7"};
  ASSIGN_OR_FAIL(signing::Signature proof, SignDiscoveryProof(*classroom_, signed_for));
  EXPECT_OK(VerifyDiscoveryProof(classroom_->public_key(), signed_for, proof));

  Challenge other_nonce = Counting();
  // Flips the top bit of one byte, 0x05 to 0x85. A reply recorded for an earlier nonce must not
  // answer a new one.
  other_nonce[5] ^= 0x80;
  const struct {
    const char* name;
    DiscoveryProofInput input;
  } cases[] = {
      {"another nonce (a replayed reply)", {other_nonce, "三年二班", "192.168.1.10", 39100, "0.6.7"}},
      {"another name", {Counting(), "三年三班", "192.168.1.10", 39100, "0.6.7"}},
      {"another address", {Counting(), "三年二班", "192.168.1.66", 39100, "0.6.7"}},
      {"another port", {Counting(), "三年二班", "192.168.1.10", 39200, "0.6.7"}},
      {"another version", {Counting(), "三年二班", "192.168.1.10", 39100, "0.6.8"}},
  };
  for (const auto& c : cases) {
    const Error err = VerifyDiscoveryProof(classroom_->public_key(), c.input, proof);
    EXPECT_TRUE(Is(err, kErrDiscoveryNotProven)) << c.name << ": " << err.message();
  }
}

TEST_F(ProofTest, OneKindOfProofIsNeverAnother) {
  // The same key and the same challenge, node and address: the domain tags
  // keep a hub proof from passing as a node proof.
  const net::Endpoint hub = At("192.168.1.10", 39100);
  // Both directions use the classroom's key for signing and verifying, so a refusal cannot come
  // from a wrong key.
  ASSIGN_OR_FAIL(signing::Signature hub_proof, SignHubProof(*classroom_, {Counting(), "node-7", hub}));
  EXPECT_TRUE(
      Is(VerifyNodeProof(classroom_->public_key(), {Counting(), "node-7", "", hub}, hub_proof), kErrNodeNotProven));
  ASSIGN_OR_FAIL(signing::Signature node_proof, SignNodeProof(*classroom_, {Counting(), "node-7", "", hub}));
  EXPECT_TRUE(Is(VerifyHubProof(classroom_->public_key(), {Counting(), "node-7", hub}, node_proof), kErrHubNotProven));
}

TEST_F(ProofTest, FieldsOutOfBoundsAreErrors) {
  const std::string too_long(kMaxProofField + 1, 'x');
  // The limit is inclusive: a field of exactly kMaxProofField bytes is accepted and one byte more
  // is refused.
  const std::string longest(kMaxProofField, 'x');
  EXPECT_OK(HubProofMessage({Counting(), longest, At("10.0.0.1", 1)}));
  EXPECT_FALSE(HubProofMessage({Counting(), too_long, At("10.0.0.1", 1)}).ok());
  EXPECT_FALSE(NodeProofMessage({Counting(), "n", too_long, At("10.0.0.1", 1)}).ok());
  // The port is signed as two bytes, so it must be checked before it is narrowed. Cut to 16 bits,
  // 65536 and 1 << 40 would both become 0, and -1 would become 65535, a valid port.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    EXPECT_FALSE(DiscoveryProofMessage({Counting(), "n", "a", port, "v"}).ok()) << port;
  }
  EXPECT_OK(DiscoveryProofMessage({Counting(), "n", "a", 65535, "v"}));
  EXPECT_FALSE(DiscoveryProofMessage({Counting(), too_long, "a", 1, "v"}).ok());

  // Verifying never signs anything: an input out of bounds is "not proven".
  const signing::Signature zeros{};
  // Port 0 means that no message can be built. The verifier still reports the same kind of error
  // as for a bad signature, so callers have one answer to handle.
  const Error err = VerifyDiscoveryProof(classroom_->public_key(), {Counting(), "n", "a", 0, "v"}, zeros);
  EXPECT_TRUE(Is(err, kErrDiscoveryNotProven)) << err.message();
  // The signer hands the bounds error on and produces no signature.
  EXPECT_FALSE(SignHubProof(*classroom_, {Counting(), too_long, At("10.0.0.1", 1)}).ok());
}

TEST(ProofTextTest, ChallengesAreFreshAndTextFormsStrict) {
  ASSIGN_OR_FAIL(Challenge a, NewChallenge());
  ASSIGN_OR_FAIL(Challenge b, NewChallenge());
  // Two calls must differ, because a repeated challenge would let an old proof be used again.
  EXPECT_NE(a, b);
  const std::string text = EncodeChallenge(a);
  // 32 bytes are 256 bits, and at six bits a character that takes 43 characters, with two bits
  // unused.
  EXPECT_EQ(text.size(), 43u);
  ASSIGN_OR_FAIL(Challenge parsed, ParseChallenge(text));
  EXPECT_EQ(parsed, a);

  signing::Signature signature{};
  // Nothing was signed here. Parsing checks the text form and leaves it to the verifier to judge
  // the signature itself.
  signature.fill(0xab);
  const std::string signature_text = EncodeSignature(signature);
  // 64 bytes are 512 bits, which takes 86 characters and leaves four bits unused.
  EXPECT_EQ(signature_text.size(), 86u);
  ASSIGN_OR_FAIL(signing::Signature parsed_signature, ParseSignature(signature_text));
  EXPECT_EQ(parsed_signature, signature);

  // A challenge text must be 43 characters of the alphabet. The leading space replaces a
  // character, so that case has the right length and fails on its content. A whole signature text
  // is refused for its length.
  for (const std::string& bad : {std::string(), text.substr(1), text + "A", text + "=", " " + text.substr(1),
                                 std::string(43, '!'), signature_text}) {
    EXPECT_FALSE(ParseChallenge(bad).ok()) << bad;
  }
  // The last case keeps the length of 86. 'B' is 1, so it sets an unused bit, and accepting it
  // would give a signature a second spelling.
  for (const std::string& bad :
       {std::string(), signature_text.substr(1), signature_text + "A", text, signature_text.substr(0, 85) + "B"}) {
    EXPECT_FALSE(ParseSignature(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace lv::trust
