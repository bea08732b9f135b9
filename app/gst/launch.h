#pragma once

#include <string_view>

#include "app/gst/handles.h"
#include "platform/error.h"

namespace zorvel::gst {

// A bin made from launch text, its unlinked pads ghosted. Fails with GStreamer's reason when the
// text does not parse, also when it names an element that is missing (which GStreamer reports
// alongside a partial bin).
Result<Element> parse_bin(std::string_view description);

}  // namespace zorvel::gst
