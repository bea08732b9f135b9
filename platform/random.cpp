/*
 * Fills buffers and integers with random bytes from OpenSSL, or aborts the process.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zorvel {

void random_bytes(void* out, size_t size) {
  // RAND_bytes takes its length as an int, so a larger size is refused before the cast could
  // change it.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) {
    std::fputs("the random generator failed\n", stderr);
    std::abort();
  }
}

uint32_t random_u32() {
  uint32_t value = 0;
  random_bytes(&value, sizeof value);
  return value;
}

uint64_t random_u64() {
  uint64_t value = 0;
  random_bytes(&value, sizeof value);
  return value;
}

}  // namespace zorvel
