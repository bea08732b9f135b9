#include "app/gst/launch.h"

#include <string>

namespace zorvel::gst {

Result<Element> parse_bin(std::string_view description) {
  GError* raw = nullptr;
  Element bin =
      take_floating(gst_parse_bin_from_description(std::string(description).c_str(), TRUE, &raw));
  GErrorPtr error(raw);
  if (!bin || error) return fail(error_text(error.get()));
  return bin;
}

}  // namespace zorvel::gst
