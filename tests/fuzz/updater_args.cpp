// The updater's command line: the input is its arguments, separated by NUL bytes. The number
// reader must agree with the standard one, and the lossy UTF-8 decoding must give UTF-8.
#include <charconv>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/fuzz/fuzz.h"

// The updater is one file of its own; its readers are reached by compiling it here without its
// entry point, which leaves the rest of it unused.
#define ZORVEL_UPDATER_NO_MAIN
#pragma clang diagnostic ignored "-Wunused-function"
#include "updater/main.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zorvel::fuzz::text(data, size);
  std::vector<std::string> words{"zorvel-updater"};
  for (size_t start = 0;;) {
    const size_t end = text.find('\0', start);
    words.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const auto parsed = parse_args(static_cast<int>(words.size()), argv.data());
  FUZZ_CHECK(parsed.value.has_value() != parsed.failure.has_value());
  if (parsed.value) {
    FUZZ_CHECK(parsed.value->sha256.size() == 64 && parsed.value->parent != 0);
    for (char c : parsed.value->sha256)
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  }

  for (const auto& word : words) {
    FUZZ_CHECK(zorvel::valid_utf8(utf8_lossy(word)));
    const auto number = parse_u32(word);
    std::string_view digits = word;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint32_t expected = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    const bool all_digits = !digits.empty() && end == digits.data() + digits.size() &&
                            digits.front() != '-' && digits.front() != '+';
    FUZZ_CHECK(number.value.has_value() == (all_digits && ec == std::errc()));
    if (number.value) FUZZ_CHECK(*number.value == expected);
  }
  return 0;
}
