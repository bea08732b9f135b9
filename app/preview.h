#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/gst/handles.h"
#include "app/window/shared.h"
#include "platform/error.h"

namespace zorvel {

// The preview command: the viewer's window, overlay and sink over a test pattern or a still
// image, until the window is closed.
struct PreviewOptions {
  std::string size;
  std::string window;
  std::string pattern;
  std::optional<std::string> image;
  uint32_t fps = 0;
  bool pin = false;
};
Result<> run_preview(const PreviewOptions& options);

// source ! videoconvert ! videoscale ! caps ! overlaycomposition, then the window's own
// videoconvert ! videoscale ! ximagesink, drawing into the window.
Result<gst::Pipeline> build_preview_source(uint32_t width, uint32_t height, uint32_t fps,
                                           const std::string& pattern,
                                           const std::optional<std::string>& image,
                                           const StageReporter& reporter);

inline constexpr std::string_view kPreviewHostName = "tavrik";

// The context of a failure to read the --image file.
std::string unreadable_image_text(std::string_view path);

// The stream's scaler takes sides from 1 to this many pixels.
inline constexpr uint32_t kLargestStreamSide = 32767;
// GStreamer draws the overlay onto, and scales, no picture thinner than this: a thinner one
// fails the stream or floods the console with GStreamer's complaints.
inline constexpr int32_t kThinnestPicture = 2;
// A --size outside the scaler's range.
std::string invalid_size_text(std::string_view given);
// A --window in which the stream's picture would be thinner than kThinnestPicture.
std::string small_window_text(std::string_view given, std::pair<uint32_t, uint32_t> stream,
                              std::pair<int32_t, int32_t> picture);

}  // namespace zorvel
