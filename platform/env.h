#pragma once

#include <optional>
#include <string>

namespace zorvel {

// An environment value as text: absent when the variable is unset or its bytes are not valid
// UTF-8 (getenv gives bytes, the rest of the program works on text).
std::optional<std::string> env_text(const char* name);

// The raw bytes, for the few readers that must tell "unset" from "not valid UTF-8".
std::optional<std::string> env_bytes(const char* name);

}  // namespace zorvel
