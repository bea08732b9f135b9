#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zorvel::test {

// The threads of this process (their ids), as the kernel lists them now.
std::set<pid_t> current_threads();

// The threads that were not in `before` and are still running once `limit` has passed (or at
// once when none is left), each as "name (id)". Threads that GLib and GStreamer keep for the
// whole process once anything has used them (GLib's shared pools and main-context helpers,
// GStreamer's system clock) are not counted: no test can end them.
std::vector<std::string> lingering_threads(const std::set<pid_t>& before,
                                           std::chrono::milliseconds limit);

// Adds a check to the one made after the last test: `held` lists, as texts, what a test started
// and has not given back yet; the check waits for it to come back as long as for threads.
void add_teardown_check(std::function<std::vector<std::string>()> held);

}  // namespace zorvel::test
