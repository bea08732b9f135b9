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
struct MessageUnref {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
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
using Message = std::unique_ptr<GstMessage, MessageUnref>;
using GString = std::unique_ptr<gchar, GFree>;
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes an extra reference, for borrowed pointers that must be kept.
template <class T>
Ptr<T> ref(T* object) {
  return Ptr<T>(object != nullptr ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

// Takes ownership of a newly made object, which GStreamer hands out with a floating reference.
template <class T>
Ptr<T> take_floating(T* object) {
  return Ptr<T>(object != nullptr ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr);
}

// The name of the factory that made the element; empty when unknown.
inline std::string factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* name = factory != nullptr ? gst_plugin_feature_get_name(factory) : nullptr;
  return name != nullptr ? name : "";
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

// The state of a GLib callback (a pad probe, a signal handler), released by its destroy
// notification, also when the callback never runs.
template <class T>
struct Box {
  static gpointer make(T value) { return new T(std::move(value)); }
  static void release(gpointer data) { delete static_cast<T*>(data); }
  static T& get(gpointer data) { return *static_cast<T*>(data); }
};

inline bool factory_exists(const char* name) {
  Ptr<GstElementFactory> factory(gst_element_factory_find(name));
  return factory != nullptr;
}

inline std::string error_text(const GError* error, const char* fallback = "unknown error") {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace zorvel::gst
