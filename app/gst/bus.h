#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace zorvel::gst {

// The texts of an error or warning message; `fallback` stands for a missing message.
struct MessageText {
  std::string message;
  std::string debug;
};
MessageText message_text(GstMessage* message, const char* fallback = "unknown error");

// An error message from a bus as "{message} ({debug text})".
Error bus_message_error(GstMessage* message);

// A refused start: the state-change error, with the refusing element's own reason when it posted
// one on the bus.
Error refused_start_error(GstBus* bus);

// A run of that many seconds as a limit for watch_bus; a huge count does not overflow.
std::chrono::nanoseconds seconds_limit(std::uint64_t seconds);

// Runs a started pipeline's bus until `limit` has passed, `keep_going` says no more, or an end of
// stream or an error arrives; returns the error, as `describe` words it (bus_message_error
// without it). Other messages are dropped.
std::optional<Error> watch_bus(GstBus* bus, std::chrono::nanoseconds limit,
                               const std::function<bool()>& keep_going = {},
                               const std::function<Error(GstMessage*)>& describe = {});

// After an end of stream was sent: waits up to `limit` for the first end of stream or error
// (which is not reported: the run's own result stands), or until `finished` says the work is
// done.
void drain_bus(GstBus* bus, std::chrono::nanoseconds limit,
               const std::function<bool()>& finished = {});

}  // namespace zorvel::gst
