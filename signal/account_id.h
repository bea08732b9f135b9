#pragma once

// The form of an account id: how sign-in, the friends service and the rooms' visibility lists
// tell one from any other text.

#include <string_view>

namespace zorvel {

// The canonical decimal form of a non-zero unsigned 64-bit number, and nothing else.
bool is_valid_account_id(std::string_view text);

inline constexpr std::string_view kInvalidAccountId = "invalid account id";

}  // namespace zorvel
