#pragma once

// The `host` command's session: one capture and encode for every viewer, announced to the relay,
// and one webrtcbin per viewer fed from the shared tees.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gst/handles.h"
#include "app/quality.h"
#include "platform/audio_capture.h"
#include "platform/error.h"
#include "platform/runtime.h"

namespace zorvel::host {

// ---- Session state ----

// The two counters the video tee's buffer probe shares with the loop.
struct CaptureActivity {
  std::shared_ptr<std::atomic<std::uint64_t>> last_frame_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> frames =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Whole milliseconds from start to now, 0 when the clock reads earlier, saturating.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now);

// Counts every buffer into the video tee and stamps the newest one.
gulong install_capture_frame_probe(GstPad* tee_sink, const CaptureActivity& activity,
                                   std::chrono::steady_clock::time_point start);

// min(2 * max(fps, 1), 120), the doubling saturating.
std::uint32_t active_gop(std::uint32_t fps);

// The GOP the capture really delivers, from a sample of frames over elapsed time: the rate
// rounded half away from zero, limited to 1 .. max(fps, 1), doubled, at most 2^31 - 1.
std::uint32_t measured_gop(std::uint64_t frames, std::chrono::nanoseconds elapsed,
                           std::uint32_t fps);

// ---- Audio ----

// The host's audio source: a capture of the chosen programs on the running sound server,
// Opus-encoded once and packed as RTP with payload type 111 into an audio tee.
struct HostAudio {
  gst::Element tee;
  audio::AudioCapture capture;  // must outlive the pipeline's use of it
};

// "missing audio elements: {}" naming, in this order, the source factory and the four elements
// behind it that are not installed.
Result<> check_audio_elements(const std::string& source_factory);

// The source element's launch text for a capture.
std::string audio_source_description(const audio::AudioCapture& capture);

// ZORVEL_UI_PID as a 32-bit decimal with an optional "+"; anything else counts as not given.
std::optional<std::uint32_t> parse_ui_pid(std::optional<std::string> text);

// "missing audio elements: {}", "failed to build audio chain", "Failed to add element", the
// link error, or the sound server's own error.
Result<HostAudio> build_host_audio_chain(GstElement* pipeline, std::uint32_t pid);

// ---- Status lines ----

// "[host-status] " + {"event","peer","label","id","avatar_url"} as compact JSON.
std::string host_status_line(std::string_view event, std::string_view peer, std::string_view label,
                             const std::optional<std::string>& id,
                             const std::optional<std::string>& avatar_url);
void print_host_status(std::string_view event, std::string_view peer, std::string_view label,
                       const std::optional<std::string>& id,
                       const std::optional<std::string>& avatar_url);
// "malformed answer: " + the error's outermost text.
std::string format_malformed_answer(const Error& error);

// The five share-code lines, each without its line feed.
std::vector<std::string> share_code_lines(std::string_view code);

inline constexpr std::string_view kRelayConnectionLost = "relay connection lost";

// Told once each, when the capture first meets the shared window reaching off the screen or
// wholly off it: X keeps no pixels of a window there.
inline constexpr std::string_view kPartlyOffScreenLine =
    "[host] the window is partly off the screen: viewers see the part outside it black";
inline constexpr std::string_view kOffScreenLine =
    "[host] the window is off the screen: viewers get no new picture until it is moved back";

// How long an admitted viewer's peer connection may take to come up before the host drops the
// viewer: ICE checks that give up only after their own retransmissions (tens of seconds
// without a relay for the media), then the DTLS handshake, on a slow machine. Longer than the
// viewer's own bound, so that a viewer of ours gives up first and says why.
inline constexpr std::chrono::seconds kViewerConnectLimit{60};
// The reason of the failure that drops it: "no connection within {} s".
std::string viewer_not_connected(std::chrono::seconds limit);

// ---- The session ----

// The whole host session; returns when the relay connection ends (an error: the host cannot
// serve anyone any more), on a pipeline error that names no viewer, or after SIGINT/SIGTERM.
asio::awaitable<Result<>> run(std::vector<std::string> visible_to, CaptureSettings settings,
                              std::string server);

}  // namespace zorvel::host
