#pragma once

#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace zorvel {

// ---- Receive jitter buffers ----

// The live receive latency of webrtcbin, its rtpbin and every jitter buffer, in milliseconds.
inline constexpr unsigned kLiveLatencyMs = 100;

// Shortens a receiving webrtcbin's buffering for live playback and has each jitter buffer
// report lost packets, dropping late video but keeping late audio. With live false it leaves
// everything at GStreamer's defaults. Call once, before the pipeline starts.
// ZORVEL_RTP_BUFFER_MODE=none also switches the jitter buffers to RTP timestamps alone.
Result<> configure_jitterbuffer(GstElement* webrtcbin, bool live);

// rtpbin's "new-jitterbuffer" handler: sets the live settings on the new jitter buffer (starting
// it on its first packets in a row, the first one held until the events ahead of it have left)
// and installs jitterbuffer_caps_probe on its sink pad.
void on_new_jitterbuffer(GstElement* rtpbin, GstElement* jitterbuffer, guint session, guint ssrc,
                         gpointer user_data);

// How many packets in a row start a live receiver's video jitter buffers instead of their first
// packet waiting out the latency (their "faststart-min-packets").
inline constexpr unsigned kFastStartPackets = 2;
// A live sound stream starts on its first packet alone: its packets come one at a time, so a
// second one in a row comes a packet's length later at best, and when the one after the first
// was lost none follows the first and the first waited out the whole latency.
inline constexpr unsigned kSoundFastStartPackets = 1;

// How long a live receiver's jitter buffer holds a stream's first packet, at most, for the events
// queued ahead of it to be passed on (on the thread that brought the packet).
inline constexpr std::chrono::milliseconds kFirstPacketWaitLimit{50};

// Decides "drop-on-latency" (and, for a live receiver, the packets that start it) from the first
// RTP buffer or caps event that tells video from audio, then removes itself. Its data is a boxed
// GWeakRef to the jitter buffer.
GstPadProbeReturn jitterbuffer_caps_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);

}  // namespace zorvel
