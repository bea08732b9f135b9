/*
 * Builds a relay's server state for a test and registers teardown checks on its permits. A check
 * compares the permits now available with the full total and returns the shortfall as text, so an
 * empty list means that nothing is still held.
 */
#include "tests/support/relay_state.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/teardown_check.h"

namespace zorvel::test {
namespace {

// A permit held past its semaphore's owner keeps the semaphore alive, so a semaphore that is
// gone has every permit back.
void watch_permits(std::string name, const std::shared_ptr<Semaphore>& semaphore, size_t total) {
  // The check captures a weak pointer, because a shared one would itself keep the semaphore alive.
  // With a total of 8 and 6 available it reports 2 of 8.
  add_teardown_check([name = std::move(name), weak = std::weak_ptr<Semaphore>(semaphore), total] {
    std::vector<std::string> held;
    auto alive = weak.lock();
    if (alive && alive->available() < total)
      held.push_back(fmt::format("{} permits ({} of {})", name, total - alive->available(), total));
    return held;
  });
}

}  // namespace

ServerState watched_server_state() {
  // The connection limit belongs to the process, so its check is registered once, however many
  // states a program builds.
  static const bool kConnectionsWatched = [] {
    add_teardown_check([] {
      std::vector<std::string> held;
      if (const size_t free = ws_permits_available(); free < kWsConnectionLimit) {
        held.push_back(fmt::format("relay connection permits ({} of {})", kWsConnectionLimit - free,
                                   kWsConnectionLimit));
      }
      return held;
    });
    return true;
  }();
  (void)kConnectionsWatched;
  ServerState state = new_server_state();
  watch_permits("social request", state.social.request_permits, kSocialRequestPermits);
  watch_permits("social wait", state.social.wait_permits, kSocialWaitPermits);
  return state;
}

}  // namespace zorvel::test
