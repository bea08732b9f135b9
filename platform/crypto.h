#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvel {

using Sha256Digest = std::array<uint8_t, 32>;

// Loads the TLS and hash library with every function the program takes from it now, instead of
// at their first use, for a program that must not start to serve and then find it missing: one
// that cannot load it ends here as it would at its first use (status 127, with the loader's
// reason). Programs that link the library have it from their start: then it does nothing.
void load_crypto_library();

Sha256Digest sha256(std::string_view bytes);
// HMAC-SHA-256 keyed with key over message.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Two lower-case hexadecimal digits per byte, in order.
std::string lower_hex(std::string_view bytes);
std::string lower_hex(const Sha256Digest& digest);
// lower_hex(sha256(bytes)): the 64-digit form stored in place of a secret or an identifier.
std::string sha256_hex(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded with "=".
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const Sha256Digest& digest);

// Strict standard base64: padding required and canonical, no white space, unused trailing
// bits zero. The error names the first fault and its position, never the input itself.
Result<std::string> base64_decode(std::string_view text);

}  // namespace zorvel
