/*
 * Holds back a pad's media with a probe that drops buffers until a shared flag is set.
 */
#include "app/gst/gate.h"

#include "app/gst/callbacks.h"

namespace zorvel::gst {
namespace {

GstPadProbeReturn hold_until_open(GstPad*, GstPadProbeInfo*, gpointer data) {
  if (Box<GateFlag>::get(data)->load(std::memory_order_acquire)) return GST_PAD_PROBE_REMOVE;
  return GST_PAD_PROBE_DROP;
}

}  // namespace

GateFlag closed_gate() { return std::make_shared<std::atomic<bool>>(false); }

void open_gate(const GateFlag& gate) { gate->store(true, std::memory_order_release); }

Result<> install_gate(GstPad* pad, const GateFlag& gate) {
  // Buffer lists have a bit of their own; without it they would pass the closed gate.
  const auto mask =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  // The probe gets its own shared_ptr copy, so the flag lives on when the caller's is gone.
  if (pad == nullptr ||
      install_probe(pad, mask, hold_until_open, std::make_unique<GateFlag>(gate)) == 0) {
    return fail("could not hold the media back until the connection is up");
  }
  return {};
}

}  // namespace zorvel::gst
