#pragma once

#include <gst/gst.h>

#include <memory>
#include <utility>

namespace zorvel::gst {

// The state of a GLib callback (a pad probe, a signal handler, a bus handler, a promise), owned
// by GStreamer from the moment it is handed over and released by its destroy notification, also
// when the callback never runs.
template <class T>
struct Box {
  static gpointer make(T value) { return std::make_unique<T>(std::move(value)).release(); }
  static gpointer adopt(std::unique_ptr<T> value) { return value.release(); }
  static T& get(gpointer data) { return *static_cast<T*>(data); }
  // A GDestroyNotify.
  static void release(gpointer data) { std::unique_ptr<T>(static_cast<T*>(data)).reset(); }
  // A GClosureNotify, for g_signal_connect_data.
  static void release_closure(gpointer data, GClosure* /*closure*/) { release(data); }
};

// Adds a pad probe whose callback gets the record; GStreamer owns the record from here on and
// frees it with destroy once the probe is removed (or at once when it never stays). Returns the
// probe id, 0 when there is none.
template <class Record>
gulong install_probe(GstPad* pad, GstPadProbeType mask, GstPadProbeCallback callback,
                     std::unique_ptr<Record> record,
                     GDestroyNotify destroy = &Box<Record>::release) {
  return gst_pad_add_probe(pad, mask, callback, record.release(), destroy);
}

}  // namespace zorvel::gst
