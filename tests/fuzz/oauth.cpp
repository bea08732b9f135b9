// The provider's answers to the relay's sign-in exchange: the token answer and the user answer.
#include "signal/auth.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  (void)parse_token_response(text);
  if (auto identity = parse_discord_user(text, "https://cdn.discordapp.com")) {
    if (identity->avatar_url)
      FUZZ_CHECK(identity->avatar_url->starts_with("https://cdn.discordapp.com/avatars/"));
  }
  return 0;
}
