#include "app/gst/launch.h"

#include <gtest/gtest.h>

#include "app/media_commands.h"

namespace zorvel::gst {
namespace {

TEST(Launch, TextBecomesABinOrGStreamersReason) {
  ASSERT_TRUE(init_gstreamer());
  auto bin = parse_bin("videotestsrc ! videoconvert");
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_TRUE(GST_IS_BIN(bin->get()));
  EXPECT_FALSE(g_object_is_floating(bin->get()));
  Pad ghost(gst_element_get_static_pad(bin->get(), "src"));
  EXPECT_TRUE(ghost);

  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      // GStreamer hands back a partial bin for a missing element; that is still a failure.
      {"videotestsrc ! no-such-element", "no-such-element"},
      {"videotestsrc ! ! fakesink", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto failed = parse_bin(c.text);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find(c.reason), std::string::npos)
        << failed.error().message();
  }
}

}  // namespace
}  // namespace zorvel::gst
