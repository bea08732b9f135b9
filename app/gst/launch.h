#pragma once

#include <string_view>

#include "app/gst/handles.h"
#include "platform/error.h"

namespace zorvel::gst {

// A bin made from launch text, its unlinked pads ghosted. Fails with GStreamer's reason when the
// text does not parse, also when it names an element that is missing (which GStreamer reports
// alongside a partial bin).
Result<Element> parse_bin(std::string_view description);

// The same with only its unlinked source pad ghosted, for a source whose elements are linked
// once data flows: ghosting every unlinked pad would also take the sink pad that waits for a
// decoder's pad (a decodebin's, say), which could then never be linked to it.
Result<Element> parse_source_bin(std::string_view description);

}  // namespace zorvel::gst
