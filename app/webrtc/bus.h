#pragma once

#include <gst/gst.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/webrtc/stage.h"
#include "platform/channel.h"
#include "platform/error.h"

namespace zorvel {

// One pipeline error for the session loop: the object path of the element that posted it
// ("/GstPipeline:pipeline0/GstWebRTCBin:viewer-1a2b3c4d/..."), empty without a source, and the
// text "GStreamer error from {path}: {message} ({debug})".
struct BusError {
  std::string path;
  std::string text;
};

struct BusChannel {
  Sender<BusError> sender;
  Receiver<BusError> receiver;
};

// Installs the synchronous handler that takes every message of the pipeline's bus: end of
// stream and warnings are printed, errors printed, reported and sent on the channel, latency
// recalculated on the pipeline's own thread. Nothing ever queues on the bus afterwards.
// "pipeline has no bus" when there is none. `tag` is "host" or "watch".
Result<BusChannel> install_bus_handler(GstElement* pipeline, std::string_view tag,
                                       StageHooksRef stage,
                                       const boost::asio::any_io_executor& executor);

// Brings the pipeline's latency up to date on a thread of GStreamer's own, then runs `then` (also
// when the pipeline is being shut down and nothing is recalculated). Never on a streaming thread:
// the latency event takes the state lock of every sink, which a state change holds while it waits
// for the streaming threads.
void recalculate_latency_then(GstElement* pipeline, std::string tag, std::function<void()> then);

// No latency recalculation is asked for or run from now on: a pipeline being shut down may
// refuse the latency query, which is no fault to report.
void stop_latency_recalculation(GstElement* pipeline);

std::string bus_error_text(std::string_view path, std::string_view message, std::string_view debug);

}  // namespace zorvel
