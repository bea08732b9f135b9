#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvel {

// Bytes from the process's cryptographically secure generator (OpenSSL's per-thread DRBG,
// seeded from the operating system). Never blocks once seeded; a generator that cannot
// produce bytes ends the process, since nothing secret may be drawn from a weaker source.
void random_bytes(void* out, size_t size);
uint32_t random_u32();
uint64_t random_u64();

}  // namespace zorvel
