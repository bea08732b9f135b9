/*
 * Makes pipelines and answers small questions about factories and errors, for the owning handles
 * of the header.
 */
#include "app/gst/handles.h"

namespace zorvel::gst {

Pipeline new_pipeline(const char* name) {
  return Pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(name))));
}

std::string factory_name(GstElement* element) {
  // The factory and its name are borrowed, so nothing is released here.
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* name = factory != nullptr ? gst_plugin_feature_get_name(factory) : nullptr;
  return name != nullptr ? name : "";
}

bool factory_exists(const char* name) {
  // The lookup returns a reference, which the handle gives back.
  Ptr<GstElementFactory> factory(gst_element_factory_find(name));
  return factory != nullptr;
}

std::string error_text(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace zorvel::gst
