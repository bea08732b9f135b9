// Digests, HMAC and base64 against published known answers; the strict base64 reader against the
// faults a storage key can have.
#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace zorvel {
namespace {

TEST(Crypto, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(lower_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(lower_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The digest is encoded as 32 raw bytes: 11 groups of up to three bytes, four characters each,
  // make 44. Encoding its 64 hex digits instead would give 88.
  EXPECT_EQ(base64_encode(hmac_sha256("Jefe", "what do ya want for nothing?")).size(), 44u);
}

TEST(Crypto, Base64RoundTripsTheRfcVectors) {
  // Lengths from 0 to 6 pass through each padding case twice or more. The last two rows reach the
  // end of the alphabet and a leading NUL, which needs the explicit length because a plain literal
  // would stop there.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\x3e", 2), "AD4="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  // All 256 byte values catch sign or NUL mistakes; 256 is 85 groups of three plus one byte, so
  // the text also ends in two padding characters.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Crypto, Base64ReaderIsStrict) {
  // The length is checked first: nine characters with a newline are refused for their length,
  // while eight reach the newline at offset 3. In "Zh==" the h stands for 100001, whose low four
  // bits belong to no byte and must be zero, as they are in "Zg==". Accepting both would give one
  // byte two spellings.
  const std::pair<std::string, std::string> refused[] = {
      {"Zg=", "invalid length 3 (not a multiple of 4)"},
      {"Zg", "invalid length 2 (not a multiple of 4)"},
      {"Zm9v\nYmFy", "invalid length 9 (not a multiple of 4)"},
      {"Zm9\nYmFy", "invalid byte at offset 3"},
      {"Zm 9", "invalid byte at offset 2"},
      {"Zh==", "invalid last symbol at offset 1"},  // non-zero trailing bits
      {"Zm9=", "invalid last symbol at offset 2"},
      {"Z===", "invalid byte at offset 1"},
      {"====", "invalid byte at offset 0"},
      {"Zg==Zg==", "invalid byte at offset 2"},  // padding inside
      {"Zm-v", "invalid byte at offset 2"},      // URL-safe alphabet
  };
  for (const auto& [text, reason] : refused) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), reason) << text;
  }
}

}  // namespace
}  // namespace zorvel
