#pragma once

#include <gst/gst.h>

#include <optional>
#include <string_view>

#include "platform/error.h"

namespace zorvel::gst {

inline constexpr std::string_view kStateChangeFailed = "Element failed to change its state";

// Requests the state and waits up to 5 s for it.
Result<> set_state_and_wait(GstElement* element, GstState target);
std::string_view state_name(GstState state);

// Whether the element has reached PLAYING, without waiting for a change in progress.
bool is_playing(GstElement* element);

// Sets PLAYING and waits; on failure the pipeline is set back to NULL.
Result<> start_pipeline(GstElement* pipeline);

// Sets NULL; a refusal is added to the earlier error, if any.
Result<> stop_pipeline(std::optional<Error> earlier, GstElement* pipeline);

}  // namespace zorvel::gst
