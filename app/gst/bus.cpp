/*
 * Waits on a pipeline's bus for the message that ends a run, and turns error messages into Error
 * values. watch_bus follows the run and drain_bus the wind-down after an end of stream; both loop
 * over pop_end, checking the time and the caller's condition before each wait. Error texts come
 * from message_text, on which bus_message_error and refused_start_error build.
 */
#include "app/gst/bus.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/gst/handles.h"
#include "app/gst/state.h"

namespace zorvel::gst {
namespace {

using namespace std::chrono_literals;

// How often the conditions of a run are looked at while the bus is quiet.
constexpr auto kPoll = 100ms;

constexpr auto kEnds = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);

// The pop throws away messages of other types that it meets on the way; null means the wait ran
// out.
Message pop_end(GstBus* bus, std::chrono::nanoseconds wait, GstMessageType types = kEnds) {
  // A negative wait becomes 0, a plain poll; cast as it is, -1 would turn into GST_CLOCK_TIME_NONE
  // and block without end.
  const auto ns = wait.count() <= 0 ? 0 : static_cast<GstClockTime>(wait.count());
  return Message(gst_bus_timed_pop_filtered(bus, ns, types));
}

// An element whose latency changed, or a sink that joined the playing pipeline, asks for the
// pipeline's latency to be worked out again; nobody else does it.
void recalculate_latency(GstMessage* message) {
  GstObject* top = GST_MESSAGE_SRC(message);
  if (top == nullptr) return;
  // Each parent comes with a new reference, and moving it into walk releases the child's, so one
  // reference is left at the top.
  Ptr<GstObject> walk(GST_OBJECT(gst_object_ref(top)));
  while (Ptr<GstObject> parent{gst_object_get_parent(walk.get())}) walk = std::move(parent);
  if (GST_IS_BIN(walk.get())) gst_bin_recalculate_latency(GST_BIN(walk.get()));
}

}  // namespace

// Whatever is not a warning is parsed as an error, so only these two message types may be passed
// in.
MessageText message_text(GstMessage* message, const char* fallback) {
  GError* raw = nullptr;
  gchar* debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    gst_message_parse_warning(message, &raw, &debug);
  } else {
    gst_message_parse_error(message, &raw, &debug);
  }
  GErrorPtr error(raw);
  GString debug_text(debug);
  return MessageText{error_text(error.get(), fallback), debug_text ? debug_text.get() : ""};
}

Error bus_message_error(GstMessage* message) {
  const MessageText text = message_text(message);
  return Error(fmt::format("{} ({})", text.message, text.debug));
}

Error refused_start_error(GstBus* bus) {
  Error refused{std::string(kStateChangeFailed)};
  if (bus == nullptr) return refused;
  // Does not wait, so the reason must already be posted; it is taken off the bus, and a later
  // watch_bus will not see it.
  Message reason(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR));
  if (!reason) return refused;
  return bus_message_error(reason.get()).context(std::string(kStateChangeFailed));
}

std::chrono::nanoseconds seconds_limit(std::uint64_t seconds) {
  // 9223372036 whole seconds fit in 64-bit nanoseconds; from that count on the result is the
  // maximum.
  constexpr auto kLongest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (seconds >= kLongest) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

std::optional<Error> watch_bus(GstBus* bus, std::chrono::nanoseconds limit,
                               const std::function<bool()>& keep_going,
                               const std::function<Error(GstMessage*)>& describe) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Elapsed time is compared, not an end point, since adding a limit of nanoseconds::max() to
    // the clock would overflow.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= limit) return std::nullopt;
    if (keep_going && !keep_going()) return std::nullopt;
    // On a quiet bus a limit of 250 ms is waited out in slices of about 100, 100 and 50 ms.
    auto message = pop_end(bus, std::min<std::chrono::nanoseconds>(limit - elapsed, kPoll),
                           static_cast<GstMessageType>(kEnds | GST_MESSAGE_LATENCY));
    if (!message) continue;
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_LATENCY) {
      recalculate_latency(message.get());
      continue;
    }
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) return std::nullopt;
    return describe ? describe(message.get()) : bus_message_error(message.get());
  }
}

void drain_bus(GstBus* bus, std::chrono::nanoseconds limit, const std::function<bool()>& finished) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    if (finished && finished()) return;
    // Without a condition of its own the wait is one long pop.
    const auto wait =
        finished ? std::min<std::chrono::nanoseconds>(left, 50ms) : std::chrono::nanoseconds(left);
    // An empty pop goes round again, and the check of the time left ends the loop.
    if (pop_end(bus, wait)) return;
  }
}

}  // namespace zorvel::gst
