#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace zorvel::gst {

// Owning handles for GStreamer and GLib objects: each releases its one reference.
struct ObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct MiniObjectUnref {
  void operator()(GstMiniObject* object) const { gst_mini_object_unref(object); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

template <class T>
using Ptr = std::unique_ptr<T, ObjectUnref>;  // GstElement, GstPad, GstBus, GstPluginFeature...
using Element = Ptr<GstElement>;
using Pad = Ptr<GstPad>;
using Bus = Ptr<GstBus>;
using Caps = std::unique_ptr<GstCaps, CapsUnref>;
using GString = std::unique_ptr<gchar, GFree>;
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes an extra reference, for borrowed pointers that must be kept.
template <class T>
Ptr<T> ref(T* object) {
  return Ptr<T>(object != nullptr ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

// A pipeline or element that is set to NULL before its last reference goes, as every command
// must do with what it started.
struct StopAndUnref {
  void operator()(GstElement* element) const {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
};
using Pipeline = std::unique_ptr<GstElement, StopAndUnref>;

inline bool factory_exists(const char* name) {
  Ptr<GstElementFactory> factory(gst_element_factory_find(name));
  return factory != nullptr;
}

inline std::string error_text(const GError* error, const char* fallback = "unknown error") {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace zorvel::gst
