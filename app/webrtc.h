#pragma once

#include <gst/gst.h>

#include <array>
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

// rtpbin's "new-jitterbuffer" handler: sets the live settings on the new jitter buffer and
// installs jitterbuffer_caps_probe on its sink pad.
void on_new_jitterbuffer(GstElement* rtpbin, GstElement* jitterbuffer, guint session, guint ssrc,
                         gpointer user_data);

// Has each video jitter buffer of a receiving webrtcbin pass its first packets on once a few
// follow each other, instead of holding the first one for the whole latency in case an earlier
// one still comes: the stream's first keyframe then reaches its decoder that much sooner. Later
// packets are buffered as before. Call once, before the pipeline starts; a webrtcbin without
// its internal rtpbin is left as it is.
void start_video_promptly(GstElement* webrtcbin);

// How many packets in a row start a jitter buffer that does not wait out its latency (its
// "faststart-min-packets"): the video ones of a live receiver or of a recording.
inline constexpr unsigned kFastStartPackets = 2;
// A live sound stream starts on its first packet alone: its packets come one at a time, so a
// second one in a row comes a packet's length later at best, and when the one after the first
// was lost none follows the first and the first waited out the whole latency.
inline constexpr unsigned kSoundFastStartPackets = 1;

// Decides "drop-on-latency" (and, for sound, the packets that start it) from the first RTP
// buffer or caps event that tells video from audio, then removes itself. Its data is a boxed
// GWeakRef to the jitter buffer.
GstPadProbeReturn jitterbuffer_caps_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);

}  // namespace zorvel
