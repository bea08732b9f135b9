#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zorvel
