#pragma once
// What every fuzzing target shares: the input as text, and a check that stops the run with a
// message libFuzzer keeps next to the input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zorvel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace zorvel::fuzz

#define FUZZ_CHECK(condition) ::zorvel::fuzz::check((condition), #condition)
