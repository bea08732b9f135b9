#pragma once

#include "app/webrtc/receive.h"
#include "app/window/shared.h"

namespace zorvel::window {

// The live video target of a receiving pipeline, wired to one playback window's records: stage
// reports, the overlay's volume and figures, the overlay element and the window's sink.
WindowTarget window_target(const StageReporter& reporter);

}  // namespace zorvel::window
