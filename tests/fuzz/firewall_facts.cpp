// The firewall helper's output as the program reads it: the facts record (then judged against
// a program path), the cancelled marker and the script's own error record.
#include "app/firewall.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto facts = firewall::read_facts(text)) {
    (void)firewall::classify_facts(*facts, "/usr/bin/zorvel");
    if (!facts->app_rules.empty())
      (void)firewall::classify_facts(*facts, facts->app_rules.front().program);
  }
  (void)firewall::read_cancelled_marker(text);
  (void)firewall::read_script_error(text);
  return 0;
}
