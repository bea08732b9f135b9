/*
 * Turns launch text into a bin owned by the caller, with its open pads ghosted by the parser or by
 * hand.
 */
#include "app/gst/launch.h"

#include <string>

namespace zorvel::gst {

Result<Element> parse_bin(std::string_view description) {
  GError* raw = nullptr;
  Element bin =
      take_floating(gst_parse_bin_from_description(std::string(description).c_str(), TRUE, &raw));
  GErrorPtr error(raw);
  // A partial bin can come with an error, so both are tested; the handle then frees the bin.
  if (!bin || error) return fail(error_text(error.get()));
  return bin;
}

Result<Element> parse_source_bin(std::string_view description) {
  GError* raw = nullptr;
  Element bin =
      take_floating(gst_parse_bin_from_description(std::string(description).c_str(), FALSE, &raw));
  GErrorPtr error(raw);
  if (!bin || error) return fail(error_text(error.get()));
  Pad source(gst_bin_find_unlinked_pad(GST_BIN(bin.get()), GST_PAD_SRC));
  if (!source) return fail("no unlinked source pad");
  // The ghost pad starts out floating and the bin takes it over.
  if (!gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", source.get()))) {
    return fail("could not ghost the source pad");
  }
  return bin;
}

}  // namespace zorvel::gst
