#pragma once

#include "signal/server.h"

namespace zorvel::test {

// The state of a relay that a test runs in process: a new ServerState whose permits (social
// requests and waits, and the process-wide WebSocket connection limit) the teardown check
// expects all back once the program's tests are done.
ServerState watched_server_state();

}  // namespace zorvel::test
