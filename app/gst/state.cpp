/*
 * Moves elements between GStreamer states and reports refusals and timeouts as errors.
 * start_pipeline builds on set_state_and_wait, which requests a state and then waits for it, while
 * stop_pipeline only requests NULL. Both keep the first error and join a failed stop to it.
 */
#include "app/gst/state.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace zorvel::gst {
namespace {

constexpr auto kStateWait = std::chrono::seconds(5);

Error state_change_error() { return Error(std::string(kStateChangeFailed)); }

}  // namespace

std::string_view state_name(GstState state) {
  switch (state) {
    case GST_STATE_VOID_PENDING:
      return "VoidPending";
    case GST_STATE_NULL:
      return "Null";
    case GST_STATE_READY:
      return "Ready";
    case GST_STATE_PAUSED:
      return "Paused";
    case GST_STATE_PLAYING:
      return "Playing";
  }
  return "Unknown";
}

Result<> set_state_and_wait(GstElement* element, GstState target) {
  if (gst_element_set_state(element, target) == GST_STATE_CHANGE_FAILURE) {
    return fail(state_change_error());
  }
  GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  // The request may still be under way when it returns, so this waits up to kStateWait for it to
  // settle.
  const auto waited = gst_element_get_state(
      element, &current, &pending,
      static_cast<GstClockTime>(std::chrono::nanoseconds(kStateWait).count()));
  if (waited == GST_STATE_CHANGE_FAILURE) return fail(state_change_error());
  // The state reached decides, not the return code: a pipeline stuck in prerolling gives "pipeline
  // did not reach Playing (current: Paused, pending: Playing)".
  if (current == target) return {};
  return fail(fmt::format("pipeline did not reach {} (current: {}, pending: {})",
                          state_name(target), state_name(current), state_name(pending)));
}

bool is_playing(GstElement* element) {
  GstState current = GST_STATE_VOID_PENDING;
  // A timeout of 0 only looks: an element still on its way to PLAYING counts as not playing.
  gst_element_get_state(element, &current, nullptr, 0);
  return current == GST_STATE_PLAYING;
}

Result<> start_pipeline(GstElement* pipeline) {
  auto started = set_state_and_wait(pipeline, GST_STATE_PLAYING);
  if (started) return {};
  // A failed start can leave some elements running, so the pipeline is brought back to NULL before
  // the error is returned.
  auto stopped = set_state_and_wait(pipeline, GST_STATE_NULL);
  if (stopped) return started;
  return fail(join_errors(started.error(), stopped.error()));
}

// The stop is attempted even when there is an earlier error, which is then returned alone if the
// stop works.
Result<> stop_pipeline(std::optional<Error> earlier, GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE) {
    if (earlier) return fail(std::move(*earlier));
    return {};
  }
  Error refused = state_change_error();
  if (!earlier) return fail(std::move(refused));
  return fail(join_errors(*earlier, refused));
}

}  // namespace zorvel::gst
