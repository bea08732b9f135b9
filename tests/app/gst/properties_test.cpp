#include "app/gst/properties.h"

#include <gtest/gtest.h>

#include "app/gst/handles.h"
#include "app/media_commands.h"

namespace zorvel::gst {
namespace {

Element make(const char* factory) {
  return take_floating(gst_element_factory_make(factory, nullptr));
}

guint uint_of(GstElement* element, const char* name) {
  guint value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

// Each kind of value lands in the property's own type; what the element cannot take is refused
// and leaves the property as it was.
TEST(Properties, SetByTypeOnlyWhatTheElementTakes) {
  ASSERT_TRUE(init_gstreamer());
  auto queue = make("queue");
  ASSERT_TRUE(queue);
  EXPECT_TRUE(set_property(queue.get(), "max-size-buffers", guint{7}));
  EXPECT_EQ(uint_of(queue.get(), "max-size-buffers"), 7u);
  EXPECT_TRUE(set_property(queue.get(), "max-size-buffers", gint{8}));  // converted
  EXPECT_EQ(uint_of(queue.get(), "max-size-buffers"), 8u);
  EXPECT_TRUE(set_property(queue.get(), "max-size-buffers", "9"));
  EXPECT_EQ(uint_of(queue.get(), "max-size-buffers"), 9u);
  EXPECT_FALSE(set_property(queue.get(), "max-size-buffers", "many"));
  EXPECT_FALSE(set_property(queue.get(), "no-such-property", guint{1}));
  EXPECT_FALSE(set_property(queue.get(), "no-such-property", "1"));
  EXPECT_FALSE(set_property(queue.get(), "current-level-buffers", guint{1}));  // read-only
  EXPECT_EQ(uint_of(queue.get(), "max-size-buffers"), 9u);

  // Enumerations by nick: an unknown one is an ordinary "no".
  EXPECT_TRUE(set_property(queue.get(), "leaky", "downstream"));
  EXPECT_EQ(enum_nick(queue.get(), "leaky"), "downstream");
  EXPECT_TRUE(has_enum_nick(queue.get(), "leaky", "upstream"));
  EXPECT_FALSE(has_enum_nick(queue.get(), "leaky", "sideways"));
  EXPECT_FALSE(set_property(queue.get(), "leaky", "sideways"));
  EXPECT_EQ(enum_nick(queue.get(), "leaky"), "downstream");
  EXPECT_EQ(enum_nick(queue.get(), "max-size-buffers"), "");

  auto sink = make("fakesink");
  EXPECT_TRUE(set_property(sink.get(), "sync", true));
  gboolean sync = FALSE;
  g_object_get(sink.get(), "sync", &sync, nullptr);
  EXPECT_TRUE(sync);
  EXPECT_TRUE(set_property(sink.get(), "sync", std::string("false")));
  g_object_get(sink.get(), "sync", &sync, nullptr);
  EXPECT_FALSE(sync);
  EXPECT_TRUE(set_property(sink.get(), "max-lateness", gint64{40'000'000}));
  gint64 lateness = 0;
  g_object_get(sink.get(), "max-lateness", &lateness, nullptr);
  EXPECT_EQ(lateness, 40'000'000);
}

}  // namespace
}  // namespace zorvel::gst
