#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/webrtc/negotiation.h"
#include "app/webrtc/receive.h"
#include "app/window/shared.h"
#include "platform/error.h"
#include "platform/files.h"
#include "signal/signal.h"

namespace zorvel::watch {

// The playback window a session plays into: its shared records, what the video chain needs of
// it, and the window itself, whose last reference closes it when the session lets go of it at
// its very end.
struct Window {
  StageReporter records;
  std::shared_ptr<const WindowOutput> video;  // none: video cannot be shown
  std::shared_ptr<void> window;
};
// What `--out` records into instead of a window: the received video is written to `output`,
// which takes the place of `out` once the session has ended with a frame recorded.
struct File {
  PendingFile* output = nullptr;
  std::string out;
};
using WatchOutput = std::variant<Window, File>;

// The whole `watch` session: joins the stream `code` through the relay at `server`, answers the
// host's offer, plays or records what arrives and ends when the stream ends, the window closes
// or something fails.
boost::asio::awaitable<Result<>> run(WatchOutput output, std::string code, std::string server);

// The viewer's "pad-added" handler: one audio and one video branch at most, every other pad
// ended in a sink of its own; a branch that fails is reported to the session.
void on_pad_added(GstElement* webrtcbin, GstPad* pad, gpointer data);
// NACK on video transceivers, now and whenever a transceiver's kind becomes video.
void connect_new_transceiver(GstElement* webrtcbin);
void on_new_transceiver(GstElement* webrtcbin, GstWebRTCRTPTransceiver* transceiver, gpointer data);

// ---- Console lines ----

inline constexpr std::string_view kJoiningLine = "[watch] joining...";
inline constexpr std::string_view kEndedLine = "[watch-status] ended";
// The relay connection went away before the stream ended.
inline constexpr std::string_view kRelayLost = "connection to the signalling server was lost";
// The X server under the playback window went away.
inline constexpr std::string_view kDisplayLost = "lost the connection to the X display";
inline constexpr std::string_view kTeardownTaskFailed = "watch receive teardown task failed: {}";
inline constexpr std::string_view kIgnoringStream =
    "[watch] ignoring duplicate or unexpected stream '{}'";
inline constexpr std::string_view kBranchFailedLine = "[watch] could not build {} branch: {}";
inline constexpr std::string_view kBranchFailure = "could not build {} receive branch: {}";
inline constexpr std::string_view kBitrateDisabled =
    "[watch] incoming bitrate telemetry disabled: {}";

// ---- Bounds on the host ----

// From the join on, how long the viewer waits for the host's offer: a host sends it as soon as
// the relay tells it of the viewer, so this allows for a slow or busy host many times over.
inline constexpr std::chrono::seconds kOfferLimit{20};
// From the join on, how long the viewer waits for the first stream to arrive: long enough for
// ICE checks to fail by their own time-outs first (a more telling error), and shorter than the
// host's bound on the connection, so that this viewer, not the host, ends a session that does
// not come up, and says why.
inline constexpr std::chrono::seconds kStartLimit{45};
// "the host sent no offer within {} s".
std::string no_offer_text(std::chrono::seconds limit);
// "the stream did not start within {} s".
std::string not_started_text(std::chrono::seconds limit);
inline constexpr std::string_view kNothingPlayable =
    "the host offered no stream this viewer can play";
// Whether an offer's text names, in one of its "a=rtpmap" lines, an encoding this viewer plays
// (Opus, AV1, H.264, H.265; any case, as the caps of the stream will name it in upper case).
bool offers_playable_stream(std::string_view sdp);

// Relay-supplied texts are escaped: they cannot forge a line or drive the terminal.
std::string signed_in_line(std::string_view name);
std::string stream_line(std::string_view host_name);
// "[watch-host] " and {"id", "name", "avatar_url"}; for a StreamInfo with a host id.
std::string host_line(const Signal::StreamInfo& info);

}  // namespace zorvel::watch
