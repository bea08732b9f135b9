#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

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
struct SampleUnref {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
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
using Sample = std::unique_ptr<GstSample, SampleUnref>;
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

// A pipeline or element that is set to NULL before its last reference goes, as every command
// must do with what it started.
struct StopAndUnref {
  void operator()(GstElement* element) const {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
};
using Pipeline = std::unique_ptr<GstElement, StopAndUnref>;

// A new, empty pipeline of our own.
Pipeline new_pipeline(const char* name = nullptr);

// The name of the factory that made the element; empty when unknown.
std::string factory_name(GstElement* element);

bool factory_exists(const char* name);

std::string error_text(const GError* error, const char* fallback = "unknown error");

// A weak reference to a GObject: never keeps it alive; lock() gives a strong reference while the
// object still exists.
class WeakRef {
 public:
  explicit WeakRef(gpointer object) { g_weak_ref_init(&ref_, object); }
  ~WeakRef() { g_weak_ref_clear(&ref_); }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;

  // A new strong reference, or null once the object is gone.
  template <class T = GstElement>
  Ptr<T> lock() {
    return Ptr<T>(static_cast<T*>(g_weak_ref_get(&ref_)));
  }

 private:
  GWeakRef ref_;
};

}  // namespace zorvel::gst
