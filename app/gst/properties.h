#pragma once

#include <gst/gst.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace zorvel::gst {

// Properties are set only when the object's class has a writable one of that name, and texts
// are read as the property's own type (an enumeration from its nick), so that a plugin version
// without the property or value is not mis-set.

GParamSpec* find_property(gpointer object, std::string_view name);

// Sets the property from the value, converted to the property's own type. False when the
// property is missing or the value does not convert.
bool set_property_value(gpointer object, std::string_view name, const GValue& value);

// Sets the property from text read as the property's own type (a number, a boolean, an
// enumeration's nick or name, ...). GStreamer's own text setter silently ignores what does not
// read; this reports it as false instead.
bool set_property_text(gpointer object, std::string_view name, std::string_view text);

// Sets the property from a boolean, a number or a text, by the value's own type.
template <class T>
bool set_property(gpointer object, std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return set_property_text(object, name, std::string_view(value));
  } else {
    GValue holder = G_VALUE_INIT;
    if constexpr (std::same_as<T, bool>) {
      g_value_init(&holder, G_TYPE_BOOLEAN);
      g_value_set_boolean(&holder, value ? TRUE : FALSE);
    } else if constexpr (std::same_as<T, gint>) {
      g_value_init(&holder, G_TYPE_INT);
      g_value_set_int(&holder, value);
    } else if constexpr (std::same_as<T, guint>) {
      g_value_init(&holder, G_TYPE_UINT);
      g_value_set_uint(&holder, value);
    } else if constexpr (std::same_as<T, gint64>) {
      g_value_init(&holder, G_TYPE_INT64);
      g_value_set_int64(&holder, value);
    } else if constexpr (std::same_as<T, guint64>) {
      g_value_init(&holder, G_TYPE_UINT64);
      g_value_set_uint64(&holder, value);
    } else if constexpr (std::same_as<T, gdouble>) {
      g_value_init(&holder, G_TYPE_DOUBLE);
      g_value_set_double(&holder, value);
    } else {
      static_assert(std::same_as<T, bool>, "no GValue type for this value");
    }
    const bool set = set_property_value(object, name, holder);
    g_value_unset(&holder);
    return set;
  }
}

// True when the enumeration property exists and has a value with that nick.
bool has_enum_nick(gpointer object, std::string_view name, std::string_view nick);

// The nick of an enumeration property's current value; empty when there is none.
std::string enum_nick(gpointer object, std::string_view name);

}  // namespace zorvel::gst
