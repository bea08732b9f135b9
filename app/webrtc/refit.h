#pragma once

#include <gst/gst.h>

#include "platform/error.h"

namespace zorvel {

// Keeps the playback window's resizes off the pictures' way. A new window size makes the sink
// ask upstream to renegotiate; the scaler then takes the window's size and the converter after
// it asks the sink for buffers of that size. That allocation query is serialized: the queue in
// front of the sink held it, and with it the thread that decodes and converts every picture,
// until each picture already waiting had been shown at its time. Each resize so spent the
// whole margin the pictures had on their live timing, a drag or a run of resizes left them
// late, and the playout moved the session later for good. The queue's allocation queries are
// answered here by the sink itself, at once; the sink's proposal depends on the query's caps
// alone, never on the pictures still waiting. The renegotiation also stops at the scaler: the
// decoder and the overlay above it gain nothing from the window's size and would otherwise
// renegotiate (and reallocate) with every resize too.
Result<> keep_refits_off_the_pictures(GstElement* scaler, GstElement* sink_queue, GstElement* sink);

}  // namespace zorvel
