#pragma once

#include <string>
#include <string_view>

namespace zorvel {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Replaces each byte that does not start a well-formed character with U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Makes text that another party controls (names from the relay, window titles, error texts
// from outside) safe to print: C0 and C1 controls, DEL and the bidirectional formatting
// characters are written as \u{XX}, and malformed UTF-8 becomes U+FFFD. Everything else,
// including line breaks' absence, is kept, so such text can neither forge a line nor drive
// the terminal.
std::string escape_foreign(std::string_view text);

}  // namespace zorvel
