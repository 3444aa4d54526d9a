// The classroom key's text form and the key files: strict parsing, and
// files that stay owner-only and are never silently replaced.
#include "trust/keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/support.h"

namespace lv::trust {
namespace {

// The key of platform/signing_test.cpp's fixed vector in both text forms.
// These are what an installer property and a key file hold: they must read
// the same in every later version.
constexpr std::string_view kPublicText =
    "lvk1:0cYOdPX3av83LfAmOtWliSiQG9YABbmw9PHj8dN5aIFsYs6lGiEPG6xhizmR8iXYUO0ExeUONff_Z1t1uLdiPA";
// The two literals join into one line, and the final newline belongs to the format. After the
// five-character prefix come 128 characters, which is 96 bytes with no spare bits.
constexpr std::string_view kKeyFileText =
    "lvs1:0cYOdPX3av83LfAmOtWliSiQG9YABbmw9PHj8dN5aIFsYs6lGiEPG6xhizmR8iXYUO0ExeUONff_Z1t1uLdiPACRduNQbmVOlRPfnH-"
    "mEwDBgHpBnKIIbQaDzVuwTJPm\n";

// Iterators do not convert to char, so the braces pick the range constructor and NUL bytes are
// kept.
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64UrlTest, EncodesAndDecodesExactly) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from base64
  };
  // Checks both directions. "f" is 0x66: its first six bits are 25, 'Z', and the remaining two,
  // padded with four zero bits, are 32, 'g', which gives "Zg" without padding characters.
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(EncodeBase64Url(bytes), c.text);
    ASSIGN_OR_FAIL(std::vector<uint8_t> decoded, DecodeBase64Url(c.text));
    EXPECT_EQ(Text(decoded), c.bytes) << c.text;
  }
}

TEST(Base64UrlTest, RefusesEverySecondSpelling) {
  // One byte string must have one text form. 'h' is 33, so "Zh" has a 1 among the four bits that a
  // single byte leaves unused, and a lax decoder would read it as "f", just like "Zg". Five
  // characters carry 30 bits, three bytes and six bits too many.
  for (std::string_view text : {
           "Zg==",     // padding
           "Zh",       // unused bits set
           "Zm9",      // unused bits set
           "Z",        // no whole byte
           "Zm9vY",    // no whole byte
           "Zm+v",     // base64's alphabet, not base64url's
           "Zm/v",     //
           "Zm9v Yg",  // white space
           "Zm9v\n",   //
           "Zm9v\xc3\xa9",
       }) {
    EXPECT_FALSE(DecodeBase64Url(text).ok()) << text;
  }
  // The explicit length keeps the NUL inside the view. Without it the view would end at "Zm9v",
  // which is valid text, and the check would fail.
  EXPECT_FALSE(DecodeBase64Url(std::string_view("Zm9v\0Yg", 7)).ok()) << "a NUL inside";
}

TEST(PublicKeyTextTest, RoundTripsTheFixedKey) {
  ASSIGN_OR_FAIL(signing::PublicKey key, ParsePublicKey(kPublicText));
  EXPECT_EQ(EncodePublicKey(key), kPublicText);
  ASSIGN_OR_FAIL(signing::PrivateKey generated, signing::PrivateKey::Generate());
  const std::string text = EncodePublicKey(generated.public_key());
  // Keys have a fixed size, so each text is equally long: the prefix and 86 characters.
  EXPECT_EQ(text.size(), kPublicText.size());
  ASSIGN_OR_FAIL(signing::PublicKey parsed, ParsePublicKey(text));
  EXPECT_EQ(parsed, generated.public_key());
}

TEST(PublicKeyTextTest, RefusesAnythingElse) {
  const std::string good(kPublicText);
  std::string last_bits_set = good;
  // 64 bytes fill 512 of the 516 bits in 86 characters. 'B' is 1, so it sets the lowest of the
  // four unused bits while the length and the alphabet stay right.
  last_bits_set.back() = 'B';
  std::string bad_character = good;
  // Index 20 lies behind the five-character prefix, so the key part is what must be refused.
  bad_character[20] = '+';
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"prefix alone", "lvk1:"},
      {"no prefix", good.substr(5)},
      {"another version", "lvk2:" + good.substr(5)},
      {"upper case prefix", "LVK1:" + good.substr(5)},
      {"leading space", " " + good},
      {"trailing space", good + " "},
      {"trailing newline", good + "\n"},
      {"one character short", good.substr(0, good.size() - 1)},
      {"one character more", good + "A"},
      {"padding", good + "=="},
      {"base64 alphabet", bad_character},
      {"unused bits set", last_bits_set},
      {"a key file", std::string(kKeyFileText)},
      {"zeros", "lvk1:" + EncodeBase64Url(std::vector<uint8_t>(64, 0))},
  };
  for (const auto& c : cases) {
    Result<signing::PublicKey> key = ParsePublicKey(c.text);
    EXPECT_FALSE(key.ok()) << c.name;
    // The expectation above does not stop the test, and error() is wanted only from a failed
    // result. The message must say that it was the classroom's public key that could not be read.
    if (!key.ok()) {
      EXPECT_NE(key.error().message().find("教室公鑰"), std::string::npos) << key.error().message();
    }
  }
  // A point off the curve: refused where the system checks points at
  // import (not Wine's bcrypt, see platform/signing.h).
  if (!testing::UnderWine()) {
    // Differs from kPublicText in the last character alone. 'Q' is 16, so its four unused bits are
    // still zero: the text decodes, and the refusal has to come from the check of the point.
    std::string off_curve =
        "lvk1:0cYOdPX3av83LfAmOtWliSiQG9YABbmw9PHj8dN5aIFsYs6lGiEPG6xhizmR8iXYUO0ExeUONff_Z1t1uLdiPQ";
    EXPECT_FALSE(ParsePublicKey(off_curve).ok());
  }
}

TEST(KeyFileTest, SavedKeyIsOwnerOnlyAndLoadsAgain) {
  testing::TempDir dir;
  const std::string file = dir.Join("data/Lumenvale/node.key");  // the folder is made
  ASSIGN_OR_FAIL(signing::PrivateKey key, signing::PrivateKey::Generate());
  ASSERT_OK(SaveKeyFile(file, key));
  EXPECT_TRUE(testing::IsOwnerOnly(file));
  ASSIGN_OR_FAIL(std::string text, fs::ReadFile(file));
  // On a failure this prints at most five characters, not the private key's text.
  EXPECT_TRUE(text.starts_with(kKeyFilePrefix)) << text.substr(0, 5);
  EXPECT_EQ(text.size(), kKeyFileText.size());
  ASSIGN_OR_FAIL(signing::PrivateKey loaded, LoadKeyFile(file));
  EXPECT_EQ(loaded.public_key(), key.public_key());
  // No temporary file is left beside it.
  ASSIGN_OR_FAIL(std::vector<std::string> names, fs::ReadDir(dir.Join("data/Lumenvale")));
  // Comparing the whole listing also catches a leftover under a name nobody thought of.
  EXPECT_EQ(names, std::vector<std::string>{"node.key"});
}

TEST(KeyFileTest, FixedFileLoads) {
  testing::TempDir dir;
  const std::string file = dir.File("hub.key", kKeyFileText);
  ASSIGN_OR_FAIL(signing::PrivateKey key, LoadKeyFile(file));
  EXPECT_EQ(EncodePublicKey(key.public_key()), kPublicText);
  ASSIGN_OR_FAIL(signing::PrivateKeyBytes bytes, key.Export());
  // Loading, exporting and encoding must give back the same bytes, newline included, so that
  // existing key files stay readable.
  EXPECT_EQ(EncodeKeyFile(bytes), kKeyFileText);
}

TEST(KeyFileTest, LoadOrCreateMakesOneKeyAndKeepsIt) {
  testing::TempDir dir;
  const std::string file = dir.Join("node.key");
  ASSIGN_OR_FAIL(signing::PrivateKey made, LoadOrCreateKeyFile(file));
  EXPECT_TRUE(testing::IsOwnerOnly(file));
  // The file exists now, so this call must load it. Generating again would give another public
  // key.
  ASSIGN_OR_FAIL(signing::PrivateKey again, LoadOrCreateKeyFile(file));
  EXPECT_EQ(again.public_key(), made.public_key());

  // Plain loading does not create a file. A missing one has its own error, which callers can tell
  // from a damaged one.
  const Result<signing::PrivateKey> missing = LoadKeyFile(dir.Join("other.key"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), fs::kErrNotExist)) << missing.error().message();
}

TEST(KeyFileTest, DamagedFileIsAnErrorAndStaysAsItWas) {
  const std::string good(kKeyFileText);
  std::string other_d = good;
  // The last character is the newline, so size - 3 is the last but one of the key text. Choosing
  // between 'A' and 'B' guarantees a change, and the text stays well formed, so the mismatch
  // between d and the public key must be noticed.
  other_d[good.size() - 3] = other_d[good.size() - 3] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"two newlines", good + "\n"},
      {"CRLF", good.substr(0, good.size() - 1) + "\r\n"},
      {"cut short", good.substr(0, 60) + "\n"},
      {"a public key", std::string(kPublicText) + "\n"},
      {"another d", other_d},
      {"text", "hello\n"},
      {"too large", std::string(kKeyFileLimit + 1, 'A')},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no file from an earlier case can be loaded.
    testing::TempDir dir;
    const std::string file = dir.File("node.key", c.content);
    const Result<signing::PrivateKey> loaded = LoadOrCreateKeyFile(file);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_NE(loaded.error().message().find(file), std::string::npos) << loaded.error().message();
    // "Does not exist" is the answer that permits making a new key. A damaged file reported that
    // way could be overwritten, and the node's identity lost.
    EXPECT_FALSE(Is(loaded.error(), fs::kErrNotExist)) << c.name;
    ASSIGN_OR_FAIL(std::string after, fs::ReadFile(file));
    EXPECT_EQ(after, c.content) << c.name << ": the damaged file was replaced";
  }

  testing::TempDir dir;
  // A folder stands where the key file should be: it can be neither read as a key nor replaced by
  // one.
  const std::string folder = dir.Dir("node.key");
  EXPECT_FALSE(LoadOrCreateKeyFile(folder).ok());
}

}  // namespace
}  // namespace lv::trust
