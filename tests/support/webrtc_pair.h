#pragma once

#include <gst/gst.h>

#include "platform/error.h"

namespace zorvel::test {

// Makes the webrtcbin gather ICE candidates on this local address only (tests use 127.0.0.1:
// libnice otherwise skips loopback).
void restrict_ice_to(GstElement* webrtcbin, const char* address);

// Connects two webrtcbins of a playing pipeline in-process: forwards each side's candidates to
// the other and runs offer and answer. Returns once both descriptions are set.
Result<> negotiate(GstElement* offerer, GstElement* answerer);

}  // namespace zorvel::test
