#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/gst/handles.h"
#include "app/quality.h"
#include "app/webrtc/receive.h"
#include "app/webrtc/workers.h"
#include "platform/error.h"

namespace zorvel {

// Where the loopback's received video goes: re-encoded into a file, or into the playback window.
struct LoopbackFile {
  std::string path;
};
using LoopbackOutput = std::variant<LoopbackFile, WindowTarget>;

// What run_pipeline_until releases on the receiving side after the run.
struct LoopbackCleanup {
  gst::Element receiver;
  gulong pad_added = 0;
  std::shared_ptr<ReceiveWorkers> workers;
  std::shared_ptr<RecordingProgress> recording;  // none for the window
  // Set once the sending end is connected; none when the caller does not know.
  std::shared_ptr<const std::atomic<bool>> connected;
};

// Sends the captured window through a sending and a receiving webrtcbin in one pipeline and
// records (or shows) what comes back. Fails with the reason when negotiation or the connection
// failed, and, for a file, when nothing was recorded.
Result<> run_loopback(const CaptureSettings& settings, LoopbackOutput output,
                      std::uint64_t seconds);

// Offer, answer and candidates handed from one element to the other in process.
struct LoopbackNegotiation;
void connect_loopback_peers(GstElement* sender, GstElement* receiver,
                            std::shared_ptr<LoopbackNegotiation> outcome);

// Runs the pipeline for `seconds` (or until the window closes, end of stream or an error),
// finishes a recording with an end of stream (bounded by 5 s) and releases the receiving side
// and the pipeline.
Result<> run_pipeline_until(GstElement* pipeline, std::uint64_t seconds, StageHooksRef window,
                            LoopbackCleanup cleanup);

inline constexpr std::string_view kOfferFailed = "[webrtc] offer failed";
inline constexpr std::string_view kAnswerFailed = "[webrtc] answer failed";
inline constexpr std::string_view kNegotiationComplete = "[webrtc] negotiation complete";

std::string loopback_line(const CaptureSettings& settings);

}  // namespace zorvel
