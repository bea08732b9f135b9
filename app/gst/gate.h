#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>

#include "platform/error.h"

namespace zorvel::gst {

// Opened once, from any thread; until then the gated pad drops every buffer that reaches it.
using GateFlag = std::shared_ptr<std::atomic<bool>>;

GateFlag closed_gate();
void open_gate(const GateFlag& gate);

// Drops the buffers that reach `pad` until the gate opens; the first one after that passes and
// the probe removes itself. Events pass all along.
Result<> install_gate(GstPad* pad, const GateFlag& gate);

}  // namespace zorvel::gst
