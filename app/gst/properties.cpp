/*
 * Reads and writes GObject properties by name, looking up the class's GParamSpec first so that a
 * missing property gives false or an empty text. Both setters go through find_writable and fill a
 * GValue of the property's own type before the object is touched; enumerations set from text are
 * matched by nick instead.
 */
#include "app/gst/properties.h"

namespace zorvel::gst {
namespace {

GParamSpec* find_writable(gpointer object, std::string_view name) {
  GParamSpec* spec = find_property(object, name);
  return spec != nullptr && (spec->flags & G_PARAM_WRITABLE) != 0 ? spec : nullptr;
}

}  // namespace

GParamSpec* find_property(gpointer object, std::string_view name) {
  // A string_view need not end in a zero byte, which GLib expects, hence the copy; later calls use
  // spec->name.
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), std::string(name).c_str());
}

bool set_property_value(gpointer object, std::string_view name, const GValue& value) {
  GParamSpec* spec = find_writable(object, name);
  if (spec == nullptr) return false;
  GValue converted = G_VALUE_INIT;
  g_value_init(&converted, spec->value_type);
  // A guint 5 for a gint64 property arrives as 5; where GLib knows no conversion between the
  // types, the property keeps its value.
  const bool ok = g_value_transform(&value, &converted) != FALSE;
  if (ok) g_object_set_property(G_OBJECT(object), spec->name, &converted);
  g_value_unset(&converted);
  return ok;
}

bool set_property_text(gpointer object, std::string_view name, std::string_view text) {
  GParamSpec* spec = find_writable(object, name);
  if (spec == nullptr) return false;
  if (G_IS_PARAM_SPEC_ENUM(spec)) {
    // GStreamer's reader complains aloud about a nick it does not know; a missing one is an
    // ordinary answer here.
    const GEnumValue* value =
        g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, std::string(text).c_str());
    if (value == nullptr) return false;
    g_object_set(G_OBJECT(object), spec->name, value->value, nullptr);
    return true;
  }
  GValue read = G_VALUE_INIT;
  g_value_init(&read, spec->value_type);
  // For a guint property "300" reads as 300, while "abc" fails and leaves the property unchanged.
  const bool ok = gst_value_deserialize_with_pspec(&read, std::string(text).c_str(), spec) != FALSE;
  if (ok) g_object_set_property(G_OBJECT(object), spec->name, &read);
  g_value_unset(&read);
  return ok;
}

bool has_enum_nick(gpointer object, std::string_view name, std::string_view nick) {
  GParamSpec* spec = find_property(object, name);
  if (spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec)) return false;
  return g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, std::string(nick).c_str()) !=
         nullptr;
}

std::string enum_nick(gpointer object, std::string_view name) {
  GParamSpec* spec = find_property(object, name);
  if (spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec)) return {};
  GValue current = G_VALUE_INIT;
  g_value_init(&current, spec->value_type);
  g_object_get_property(G_OBJECT(object), spec->name, &current);
  const GEnumValue* value =
      g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, g_value_get_enum(&current));
  // The GEnumValue belongs to the enumeration's class, not to current, so it is still valid after
  // the unset.
  g_value_unset(&current);
  return value != nullptr ? value->value_nick : "";
}

}  // namespace zorvel::gst
