/*
 * Hashes bytes with OpenSSL and converts bytes to hexadecimal or base64 text, and base64 text back
 * to bytes. The overloads that take a digest view its 32 bytes as text and share the general
 * encoders. No call leaves state behind for the next.
 */
#include "platform/crypto.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zorvel {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The alphabet index of a base64 character, -1 for any other byte.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The view points into the digest and must not outlive it; the callers here use it up within one
// expression.
std::string_view as_text(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

// The program, which opens the library on demand, replaces this (platform/openssl_loader.cpp).
__attribute__((weak)) void load_crypto_library() {}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
       &size);
  return digest;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that 0xf0 shifts down to index 15 and not to a negative one.
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string lower_hex(const Sha256Digest& digest) { return lower_hex(as_text(digest)); }

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4d616e, which gives 19,
    // 22, 5 and 46, so "TWFu".
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte left over fills two characters and two fill three, with zero bits at the end: "M"
  // becomes "TQ==".
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(const Sha256Digest& digest) { return base64_encode(as_text(digest)); }

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  size_t padding = 0;
  // The length check leaves at least four characters here, so the second to last exists. A third
  // "=" is not counted as padding and fails below as an invalid byte.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t data_end = text.size() - padding;
  uint32_t group = 0;
  for (size_t i = 0; i < data_end; ++i) {
    const int value = base64_value(static_cast<unsigned char>(text[i]));
    if (value < 0) return fail(fmt::format("invalid byte at offset {}", i));
    group = group << 6 | static_cast<uint32_t>(value);
    // A full group of 24 bits is written out and cleared, so after the loop group holds only the
    // bits of a padded last group.
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
    }
  }
  if (padding == 1) {
    // Three characters carry 18 bits: two bytes and two unused bits that must be zero.
    if ((group & 0x3) != 0)
      return fail(fmt::format("invalid last symbol at offset {}", data_end - 1));
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  } else if (padding == 2) {
    // Two characters carry 12 bits, one byte and four unused: "TQ==" gives 19 * 64 + 16 = 1232,
    // and 1232 >> 4 is 77, "M". "TR==" leaves a low bit set and is refused at offset 1.
    if ((group & 0xf) != 0)
      return fail(fmt::format("invalid last symbol at offset {}", data_end - 1));
    out.push_back(static_cast<char>(group >> 4));
  }
  return out;
}

}  // namespace zorvel
