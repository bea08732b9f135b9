// Datagrams that answer the troubleshooter's STUN binding request. The transaction id is taken
// from the datagram itself when the first byte is odd, so that most inputs reach the attributes.
#include <algorithm>
#include <vector>

#include "app/troubleshoot.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  troubleshoot::TransactionId id{};
  std::fill(id.begin(), id.end(), uint8_t{0x5a});
  if (size >= 20 && (data[0] & 1) != 0) std::copy(data + 8, data + 20, id.begin());
  const std::vector<uint8_t> datagram(data, data + size);  // exact bounds for the sanitizer
  const bool success = troubleshoot::is_binding_success(datagram, id);
  if (success) FUZZ_CHECK(size >= 20 + 12);
  return 0;
}
