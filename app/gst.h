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
  static gpointer make(T value) { return std::make_unique<T>(std::move(value)).release(); }
  static void release(gpointer data) { std::unique_ptr<T>(static_cast<T*>(data)).reset(); }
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

namespace zorvel::gst {

// ---- Properties ----
// Properties are set only when the element's class has one of that name, and enumerations from
// their nick text, so that a plugin version without the property or value is not mis-set.

inline GParamSpec* find_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
}

// Sets the property from the value, converted to the property's own type. False when the
// property is missing or the value does not convert.
inline bool set_property_value(gpointer object, const char* name, const GValue& value) {
  GParamSpec* spec = find_property(object, name);
  if (spec == nullptr || (spec->flags & G_PARAM_WRITABLE) == 0) return false;
  GValue converted = G_VALUE_INIT;
  g_value_init(&converted, spec->value_type);
  const bool ok = g_value_transform(&value, &converted) != FALSE;
  if (ok) g_object_set_property(G_OBJECT(object), name, &converted);
  g_value_unset(&converted);
  return ok;
}

inline bool set_uint_property(gpointer object, const char* name, guint number) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_UINT);
  g_value_set_uint(&value, number);
  return set_property_value(object, name, value);
}

inline bool set_int_property(gpointer object, const char* name, gint number) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_INT);
  g_value_set_int(&value, number);
  return set_property_value(object, name, value);
}

inline bool set_bool_property(gpointer object, const char* name, bool flag) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_BOOLEAN);
  g_value_set_boolean(&value, flag ? TRUE : FALSE);
  return set_property_value(object, name, value);
}

// True when the enumeration property exists and has a value with that nick.
inline bool has_enum_nick(gpointer object, const char* name, const char* nick) {
  GParamSpec* spec = find_property(object, name);
  if (spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec)) return false;
  return g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, nick) != nullptr;
}

// Sets an enumeration property from its nick. GStreamer's own string setter silently ignores
// an unknown nick; this reports it as false instead.
inline bool set_enum_by_nick(gpointer object, const char* name, const char* nick) {
  GParamSpec* spec = find_property(object, name);
  if (spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec) || (spec->flags & G_PARAM_WRITABLE) == 0) {
    return false;
  }
  const GEnumValue* value = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, nick);
  if (value == nullptr) return false;
  g_object_set(G_OBJECT(object), name, value->value, nullptr);
  return true;
}

// The nick of an enumeration property's current value; empty when there is none.
inline std::string enum_nick(gpointer object, const char* name) {
  GParamSpec* spec = find_property(object, name);
  if (spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec)) return {};
  gint number = 0;
  g_object_get(G_OBJECT(object), name, &number, nullptr);
  const GEnumValue* value = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, number);
  return value != nullptr ? value->value_nick : "";
}

// ---- Weak references ----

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
