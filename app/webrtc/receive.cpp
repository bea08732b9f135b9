/*
 * Incoming RTP pads are turned into playing or recording branches here. A pad is classified and
 * claimed, its elements are made and configured in upstream-to-downstream order, and
 * attach_receive_branch then adds, links and starts them while the pad is blocked. Video ends in a
 * file or a window, sound in an audio sink held back until the pipeline knows its latency. Errors
 * travel up as results, and the pad callback answers them by ending the pad in a fakesink. Probes
 * on the way feed progress, playout timing and the recording's state.
 */
#include "app/webrtc/receive.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/media_diagnostics/writer.h"
#include "app/pipeline.h"
#include "app/webrtc/bus.h"
#include "app/webrtc/refit.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/text.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kFileBitrateKbps = 25000;
constexpr guint kFileQueuePictures = 10;
constexpr double kDefaultVolume = 0.3;

// The negative case is caught before the cast, which would otherwise turn it into an enormous
// unsigned number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Runs one step of attaching, recorded as an operation when diagnostics are on.
template <class Step>
Result<> traced_operation(const std::shared_ptr<MediaDiagnosticsWriter>& writer,
                          std::string_view role, std::string_view operation,
                          std::optional<std::string> element, std::optional<std::string> factory,
                          Step step) {
  // Diagnostics only wrap the step: without a writer it still runs and its result is the same.
  if (!writer) return step();
  record_operation_event(*writer, "operation-started", role,
                         OperationRecord{std::string(operation), element, factory, {}, {}});
  // The clock starts after the first record is written, so the duration covers the step and not
  // the writing.
  const auto start = std::chrono::steady_clock::now();
  Result<> result = step();
  record_operation_event(
      *writer, "operation-finished", role,
      OperationRecord{std::string(operation), std::move(element), std::move(factory),
                      elapsed_ms(start), result.has_value()});
  return result;
}

// Makes an element, or "{factory} is unavailable" / GStreamer's own reason.
Result<gst::Element> make_element(const std::string& factory, bool own_text) {
  auto element = gst::take_floating(gst_element_factory_make(factory.c_str(), nullptr));
  if (element) return element;
  if (own_text) return fail(fmt::format("{} is unavailable", factory));
  return fail(fmt::format("no element factory named \"{}\"", factory));
}

// configure runs inside the recorded creation, before the element joins the pipeline, so its
// properties are in place before any state change.
Result<BranchElement> traced(std::string_view role, std::string_view label,
                             const std::string& factory, bool own_text,
                             const std::function<void(GstElement*)>& configure = nullptr) {
  return trace_element_create(role, label, factory, [&]() -> Result<gst::Element> {
    auto element = make_element(factory, own_text);
    if (element && configure) configure(element->get());
    return element;
  });
}

gst::Pad static_pad(GstElement* element, const char* name) {
  return gst::Pad(gst_element_get_static_pad(element, name));
}

// A missing pad gives the caller's own text as the error. Callers that discard the result treat
// the probe as optional.
Result<> add_progress(GstElement* element, const char* pad_name, ProgressStage stage,
                      const std::shared_ptr<MediaProgress>& progress, std::string_view missing) {
  gst::Pad pad = static_pad(element, pad_name);
  if (!pad) return fail(std::string(missing));
  install_progress_probe(pad.get(), stage, progress);
  return {};
}

// For a blocking probe, OK means that the block stays. Data moves again only when the probe is
// removed by its id.
GstPadProbeReturn block_incoming(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }

GstPadProbeReturn count_recorded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    (*static_cast<std::shared_ptr<RecordingProgress>*>(data))->frames.fetch_add(1);
  }
  return GST_PAD_PROBE_OK;
}

// EOS is serialized with the data, so when it reaches the sink's pad the buffers before it have
// already been handed to the sink. That makes this the point at which a waiting stop can go on.
GstPadProbeReturn recording_eos(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    (*static_cast<std::shared_ptr<RecordingProgress>*>(data))->mark_finished();
  }
  return GST_PAD_PROBE_OK;
}

// The file half: re-encode, parse, mux, write.
Result<std::vector<BranchElement>> file_tail(const FileTarget& target, VideoCodec codec,
                                             std::string_view role) {
  // An encoder named by the target wins; otherwise one is selected for the codec. The pointer can
  // stay null after that, which the configuration below allows for.
  const EncoderAdapter* adapter = target.encoder;
  if (adapter == nullptr) {
    auto choice = select_zero_copy_encoder(codec);
    if (choice) adapter = *choice;
  }
  const std::string encoder = adapter != nullptr ? std::string(adapter->factory) : std::string();
  std::vector<BranchElement> tail;
  // Decoding and encoding take turns on one thread without it: the encoder then waits for each
  // picture to be decoded and the decoder for each to be encoded, where side by side they keep
  // up on a machine that a single thread would fall behind on. Bounded by pictures (about 30 MB
  // at 1080p), and never leaky: a recording keeps every picture, and what waits beyond it waits
  // still compressed, in the jitter buffer.
  auto queue = traced(role, "video-file-queue", "queue", false, [](GstElement* element) {
    g_object_set(element, "max-size-buffers", kFileQueuePictures, "max-size-bytes", 0u,
                 "max-size-time", guint64{0}, nullptr);
  });
  if (!queue) return fail(queue.error());
  tail.push_back(std::move(*queue));
  // Hardware decoders hand out NV12, which some software encoders refuse.
  auto converter = traced(role, "video-file-converter", "videoconvert", false);
  if (!converter) return fail(converter.error());
  tail.push_back(std::move(*converter));
  // The bitrate is set first and the adapter's recording settings after it, so a setting for the
  // same property has the last word.
  auto made = traced(role, "video-file-encoder", encoder, false, [&](GstElement* element) {
    gst::set_property(element, adapter ? adapter->bitrate_property : "bitrate",
                      guint{kFileBitrateKbps});
    if (adapter == nullptr) return;
    for (const auto& setting : adapter->recording) {
      gst::set_property(element, setting.name, setting.value);
    }
  });
  if (!made) return fail(made.error());
  tail.push_back(std::move(*made));
  auto parser = traced(role, "video-file-parser", std::string(parser_for(codec)), false);
  if (!parser) return fail(parser.error());
  // The raw pointer is taken before the handle moves into the vector. Moving the handle does not
  // move the element, so the pointer stays good for the probe below.
  GstElement* parsed = parser->element.get();
  tail.push_back(std::move(*parser));
  auto muxer = traced(role, "video-file-muxer", "matroskamux", false, keep_first_track_format);
  if (!muxer) return fail(muxer.error());
  tail.push_back(std::move(*muxer));
  // A descriptor of zero or more takes precedence over the path, which is then not used at all.
  const std::string sink_factory = target.fd >= 0 ? "fdsink" : "filesink";
  auto sink = traced(role, "video-file-sink", sink_factory, false, [&](GstElement* element) {
    if (target.fd >= 0) {
      g_object_set(element, "fd", target.fd, nullptr);
    } else {
      g_object_set(element, "location", target.path.c_str(), nullptr);
    }
    // The recording joins a pipeline that is already playing: a sink that had to preroll would
    // take the whole pipeline back to PAUSED until the first picture is encoded, holding the
    // sound output meanwhile and leaving playback behind for good.
    gst::set_property(element, "async", false);
  });
  if (!sink) return fail(sink.error());
  // Pictures are counted after the parser, as encoded output, while the end is watched at the
  // sink, behind the muxer. Each probe owns its own shared pointer to the progress, so the record
  // lives as long as either probe does. A missing pad leaves out the count or the end mark without
  // failing the recording.
  if (target.progress) {
    gst::Pad counted = static_pad(parsed, "src");
    if (counted) {
      gst::install_probe(counted.get(), GST_PAD_PROBE_TYPE_BUFFER, count_recorded,
                         std::make_unique<std::shared_ptr<RecordingProgress>>(target.progress));
    }
    gst::Pad finished = static_pad(sink->element.get(), "sink");
    if (finished) {
      gst::install_probe(finished.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, recording_eos,
                         std::make_unique<std::shared_ptr<RecordingProgress>>(target.progress));
    }
  }
  tail.push_back(std::move(*sink));
  return tail;
}

// The live half: the decoded pictures drawn over and shown in the playback window.
Result<std::vector<BranchElement>> window_tail(const WindowTarget& target, GstElement* decoder,
                                               const std::shared_ptr<MediaProgress>& progress,
                                               const std::shared_ptr<LivePlayout>& playout,
                                               std::string_view role) {
  // The decoder must have a src pad: it is used here without a check because
  // build_video_receive_chain has tested it before calling.
  gst::Pad decoded = static_pad(decoder, "src");
  if (target.stage) {
    if (install_first_video_frame_probe(decoded.get(), [stage = target.stage] {
          stage->report(StageEvent::FirstVideoFrame);
        }) == 0) {
      return fail("could not watch for the first decoded video frame");
    }
  }
  if (!target.output) return fail("playback window is unavailable");
  std::vector<BranchElement> tail;
  auto overlay = trace_element_create(role, "video-overlay", "overlaycomposition",
                                      [&] { return target.output->make_overlay(); });
  if (!overlay) return fail(overlay.error());
  tail.push_back(std::move(*overlay));
  // Scaled to the window before it is converted for X: the picture is converted at the window's
  // size instead of the stream's, and at 1080p the first frames no longer fill a full-size RGB
  // copy of the picture on its way, whose fresh pages alone cost the first frame about 20 ms.
  GstElement* scaler = nullptr;
  for (const char* factory : {"videoscale", "videoconvert"}) {
    auto element = traced(role, "video-converter", factory, true);
    if (!element) return fail(element.error());
    // Only the first of the two elements, videoscale, is kept as the scaler; it is handed to the
    // refit code together with the queue and the sink.
    if (scaler == nullptr) scaler = element->element.get();
    tail.push_back(std::move(*element));
  }
  // The sink waits on its streaming thread for each picture's time and then draws it; without a
  // thread of its own that wait and the drawing came before the next picture could even be
  // decoded. At the start, when the first pictures come close together and each one still costs
  // several times its later share (new buffers everywhere), the second picture then reached the
  // window after the first one's whole wait and first drawing, late enough for the playout to
  // move the session's offset. Two pictures at most wait here; a full queue holds the decoder
  // back as the sink did.
  auto queue = traced(role, "video-sink-queue", "queue", false, [](GstElement* e) {
    g_object_set(e, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64(0),
                 nullptr);
  });
  if (!queue) return fail(queue.error());
  GstElement* sink_queue = queue->element.get();
  tail.push_back(std::move(*queue));
  // The 40 ms lateness limit matches the playout's video margin of -40 ms: a picture up to 40 ms
  // late is neither dropped by the sink nor taken as a reason to move the offset. Changing one
  // value without the other would open a gap between the two. With async off, joining a playing
  // pipeline needs no preroll.
  auto sink = traced(role, "video-sink", "ximagesink", false, [](GstElement* element) {
    gst::set_property(element, "async", false);
    gst::set_property(element, "sync", true);
    gst::set_property(element, "show-preroll-frame", false);
    g_object_set(element, "max-lateness", static_cast<gint64>(40'000'000), nullptr);
    gst::set_property(element, "force-aspect-ratio", true);
  });
  if (!sink) return fail("ximagesink is unavailable");
  // No arrival pad is given, so pictures are judged at the sink's own pad, after decoding and the
  // small queue.
  if (auto attached = LivePlayout::attach(playout, sink->element.get(), false, std::string(role));
      !attached) {
    return fail(attached.error());
  }
  // The handle has to be set before the branch is started, because ximagesink opens a window of
  // its own when it has none to draw in.
  if (auto handed = target.output->set_window_handle(sink->element.get()); !handed) {
    return fail(handed.error());
  }
  if (auto kept = keep_refits_off_the_pictures(scaler, sink_queue, sink->element.get()); !kept) {
    return fail(kept.error());
  }
  if (progress) {
    if (auto added = add_progress(sink->element.get(), "sink", ProgressStage::VideoSinkInput,
                                  progress, "video sink has no sink pad");
        !added) {
      return fail(added.error());
    }
  }
  tail.push_back(std::move(*sink));
  return tail;
}

}  // namespace

// The flag changes under the mutex so that a waiter cannot test it, miss the notification and then
// sleep. Notifying after the unlock spares the woken thread a wait for the lock.
void RecordingProgress::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// Returns at once when the end has already been seen, and false when the limit passes first. The
// predicate also absorbs spurious wakeups.
bool RecordingProgress::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return finished_; });
}

// Only a weak reference is kept, so a caller holding the progress does not keep a removed branch
// alive.
void RecordingProgress::set_branch_head(GstElement* element) {
  std::lock_guard lock(mutex_);
  head_ = std::make_unique<gst::WeakRef>(element);
}

// Gives a strong reference for the caller's use, or an empty element when no head was set or it
// has since been destroyed.
gst::Element RecordingProgress::branch_head() {
  std::lock_guard lock(mutex_);
  return head_ ? head_->lock() : gst::Element();
}

// The hardware decoder is chosen when its factory is installed, the software one otherwise. The
// environment can force software only for AV1 shown in a window; a recording ignores that setting.
std::string video_decoder_for(VideoCodec codec, bool window) {
  const std::string hardware(codec_row(codec).hardware_decoder);
  const std::string software(codec_row(codec).software_decoder);
  if (codec == VideoCodec::Av1 && window && env_text("ZORVEL_AV1_DECODER") == "software") {
    return software;
  }
  return gst::factory_exists(hardware.c_str()) ? hardware : software;
}

// Accepts 1 to 480 inclusive: "60" gives 60, while "0" and "481" give nothing. The number comes
// from the other side, so a value out of range is treated as not announced.
std::optional<std::uint32_t> parse_announced_frame_rate(std::string_view text) {
  const auto value = parse_decimal<std::uint32_t>(text);
  if (!value || *value < 1 || *value > 480) return std::nullopt;
  return *value;
}

// The traced step can return only success or failure, so the element leaves the lambda through
// `made`. A successful outcome therefore implies that `made` is filled, and the dereference at the
// end relies on this.
Result<BranchElement> trace_element_create(std::string_view role, std::string_view label,
                                           std::string_view factory,
                                           const std::function<Result<gst::Element>()>& create) {
  auto writer = media_diagnostics_writer();
  std::optional<gst::Element> made;
  Result<> outcome = traced_operation(writer, role, "element-create", std::string(label),
                                      std::string(factory), [&]() -> Result<> {
                                        auto element = create();
                                        if (!element) return fail(element.error());
                                        made = std::move(*element);
                                        return {};
                                      });
  if (!outcome) return fail(outcome.error());
  return BranchElement{std::move(*made), std::string(label), std::string(factory)};
}

// The entries must be in stream order, since neighbours are linked and the first one receives the
// pad. On failure the branch is taken out again and the pad left unlinked, so that the caller can
// end it with terminate_pad.
Result<> attach_receive_branch(GstElement* pipeline, GstPad* pad,
                               std::vector<BranchElement> entries, std::string_view role,
                               std::string_view link_elements, std::string_view link_pad,
                               std::string_view remove_probe) {
  auto writer = media_diagnostics_writer();
  // Data is held at the pad for the whole assembly. Otherwise a buffer could arrive while the pad
  // is unlinked or an element is not started yet, and the flow error would go back upstream.
  const gulong probe =
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, block_incoming, nullptr, nullptr);
  // Counts the elements that are really in the bin, so that undoing a failure halfway touches only
  // those.
  std::size_t added = 0;
  const auto attach = [&]() -> Result<> {
    for (auto& entry : entries) {
      auto done = traced_operation(writer, role, "pipeline-add", entry.label, entry.factory,
                                   [&]() -> Result<> {
                                     if (!gst_bin_add(GST_BIN(pipeline), entry.element.get())) {
                                       return fail("failed to add element to the pipeline");
                                     }
                                     return {};
                                   });
      if (!done) return done;
      ++added;
    }
    if (auto done = traced_operation(
            writer, role, link_elements, {}, {},
            [&]() -> Result<> {
              // Writing i + 1 < size avoids an unsigned underflow. Three entries link 0 to 1 and 1
              // to 2; a single entry links nothing.
              for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
                if (!gst_element_link(entries[i].element.get(), entries[i + 1].element.get())) {
                  return fail(fmt::format("could not link {} to {}", entries[i].label,
                                          entries[i + 1].label));
                }
              }
              return {};
            });
        !done) {
      return done;
    }
    if (auto done = traced_operation(
            writer, role, link_pad, {}, {},
            [&]() -> Result<> {
              // The incoming pad is joined only after the inner links hold, so a failure inside
              // the chain leaves it untouched.
              gst::Pad sink = static_pad(entries.front().element.get(), "sink");
              if (!sink) return fail("first element has no sink pad");
              const GstPadLinkReturn linked = gst_pad_link(pad, sink.get());
              if (linked != GST_PAD_LINK_OK) {
                return fail(fmt::format("pad link failed: {}", gst_pad_link_get_name(linked)));
              }
              return {};
            });
        !done) {
      return done;
    }
    // The elements are in the bin and linked before they follow the pipeline's state. Added to a
    // playing pipeline they do not change state by themselves, and without this step they would
    // stay stopped.
    for (auto& entry : entries) {
      auto done = traced_operation(writer, role, "sync-state-with-parent", entry.label,
                                   entry.factory, [&]() -> Result<> {
                                     if (!gst_element_sync_state_with_parent(entry.element.get())) {
                                       return fail(fmt::format("could not start {}", entry.label));
                                     }
                                     return {};
                                   });
      if (!done) return done;
    }
    // A sink that joins a playing pipeline is told no latency until the pipeline works it out
    // again. Without it pictures and sound are timed at the edge of late, past the jitter
    // buffer's wait, and quality-of-service then drops every other frame.
    GstElement* last = entries.back().element.get();
    gst_element_post_message(last, gst_message_new_latency(GST_OBJECT(last)));
    return {};
  };
  // The empty case is kept out of attach because front() and back() on an empty vector are
  // undefined.
  Result<> result = entries.empty() ? fail("empty receive branch") : attach();
  if (!result && !entries.empty()) {
    if (gst::Pad sink = static_pad(entries.front().element.get(), "sink")) {
      // The link is undone only when the first element's peer really is this pad; a failure before
      // the pad link leaves nothing to undo.
      if (gst::Pad peer{gst_pad_get_peer(sink.get())}; peer.get() == pad) {
        gst_pad_unlink(pad, sink.get());
      }
    }
    // Runs backwards over the added elements: with added = 3 it visits 2, 1, 0, and with 0 it does
    // nothing. Each element goes to NULL before it leaves the bin, since one that is still running
    // must not be disposed of.
    for (std::size_t i = added; i-- > 0;) {
      gst_element_set_state(entries[i].element.get(), GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline), entries[i].element.get());
    }
  }
  // The block comes off last, after success as well as after the undoing, so data never meets a
  // half-built branch. A zero id means that no probe was installed.
  if (probe != 0) {
    (void)traced_operation(writer, role, remove_probe, {}, {}, [&]() -> Result<> {
      gst_pad_remove_probe(pad, probe);
      return {};
    });
  }
  return result;
}

// The codec is read from the pad's caps, and its table row names the depayloader and parser. The
// elements are all made before the pipeline is touched, so a missing plugin fails without anything
// to undo there.
Result<> build_video_receive_chain(GstElement* pipeline, GstPad* pad, VideoTarget target,
                                   std::shared_ptr<MediaProgress> progress,
                                   const std::shared_ptr<LivePlayout>& playout,
                                   std::string_view role) {
  const auto name = rtp_encoding_name(pad);
  if (!name) return fail("video RTP pad has no encoding name");
  const auto codec = codec_of_encoding(*name);
  if (!codec) return fail("unsupported video RTP encoding");
  const auto& row = codec_row(*codec);
  const bool window = std::holds_alternative<WindowTarget>(target);

  auto depayloader =
      traced(role, "video-depayloader", std::string(row.depayloader), true, [](GstElement* e) {
        gst::set_property(e, "request-keyframe", true);
        gst::set_property(e, "wait-for-keyframe", true);
      });
  if (!depayloader) return fail(depayloader.error());
  auto parser = traced(role, "video-parser", std::string(row.parser), true);
  if (!parser) return fail(parser.error());
  auto decoder =
      traced(role, "video-decoder", video_decoder_for(*codec, window), true, [](GstElement* e) {
        gst::set_property(e, "automatic-request-sync-points", true);
        gst::set_property(e, "discard-corrupted-frames", true);
      });
  if (!decoder) return fail(decoder.error());

  std::optional<std::uint32_t> frame_rate;
  // The rate is the SDP's framerate attribute, which appears in the RTP caps. Having no caps, no
  // attribute or an unusable value is not an error; the overlay is simply not told a rate.
  if (gst::Caps caps{gst_pad_get_current_caps(pad)}; caps && gst_caps_get_size(caps.get()) > 0) {
    if (const char* text =
            gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "a-framerate")) {
      frame_rate = parse_announced_frame_rate(text);
    }
  }
  // Tested before the tails are built, because window_tail puts its first-frame probe on this pad.
  if (!static_pad(decoder->element.get(), "src")) return fail("decoder has no src pad");
  if (progress) {
    if (auto done = add_progress(depayloader->element.get(), "src", ProgressStage::Depay, progress,
                                 "depayloader has no src pad");
        !done) {
      return done;
    }
    if (auto done = add_progress(parser->element.get(), "src", ProgressStage::Parsed, progress,
                                 "parser has no src pad");
        !done) {
      return done;
    }
    (void)add_progress(decoder->element.get(), "src", ProgressStage::Decoded, progress, "");
  }

  std::vector<BranchElement> entries;
  // Taken before the depayloader is moved into the entries, where the local handle would no longer
  // give it.
  GstElement* head = depayloader->element.get();
  if (auto* file = std::get_if<FileTarget>(&target)) {
    auto tail = file_tail(*file, *codec, role);
    if (!tail) return fail(tail.error());
    // The head is recorded only once the file half could be made, and before the branch is
    // attached and data can flow.
    if (file->progress) file->progress->set_branch_head(head);
    entries.push_back(std::move(*depayloader));
    entries.push_back(std::move(*parser));
    entries.push_back(std::move(*decoder));
    for (auto& element : *tail) entries.push_back(std::move(element));
  } else {
    auto& live = std::get<WindowTarget>(target);
    if (frame_rate && live.overlay) live.overlay->store_frame_rate(*frame_rate);
    auto tail = window_tail(live, decoder->element.get(), progress, playout, role);
    if (!tail) return fail(tail.error());
    // This queue holds compressed pictures, up to 16 MB or 1.5 s, whichever is reached first.
    // Leaking downstream throws away the oldest ones when it is full, so a slow decoder does not
    // push back into the receiving side. The file branch has no such queue, because a recording
    // must not lose pictures.
    auto queue = traced(role, "video-playout-queue", "queue", false, [](GstElement* e) {
      g_object_set(e, "max-size-buffers", 0u, "max-size-bytes", 16'000'000u, "max-size-time",
                   static_cast<guint64>(1'500'000'000), nullptr);
      gst::set_property(e, "leaky", "downstream");
    });
    if (!queue) return fail("video presentation queue is unavailable");
    entries.push_back(std::move(*depayloader));
    entries.push_back(std::move(*parser));
    entries.push_back(std::move(*queue));
    entries.push_back(std::move(*decoder));
    for (auto& element : *tail) entries.push_back(std::move(element));
  }
  if (auto attached = attach_receive_branch(
          pipeline, pad, std::move(entries), role, "link-video-receive-elements",
          "link-incoming-video-rtp-pad", "remove-incoming-video-block-probe");
      !attached) {
    return attached;
  }
  // Printed only after the whole branch is linked and started, so the line can be taken as a sign
  // of success.
  console::out_line(kReceivingVideo);
  return {};
}

namespace {

// Buffers wait at the gate until the sound output knows its own latency (from its first caps on,
// once its ring buffer is acquired) and the pipeline's latency has been brought up to date with
// it: the playout judges every buffer against the sink's configured latency, and a first buffer
// judged against the latency from before the sound branch joined looked late by the output's
// whole share and moved playback later for the rest of the session.
struct LatencyGate {
  LatencyGate(GstElement* pipeline_element, gst::Pad pad, gulong id, std::string text)
      : pipeline(pipeline_element), gate_pad(std::move(pad)), probe(id), role(std::move(text)) {}
  // Weak because the gate is owned by a probe inside this very pipeline; a strong reference would
  // be a cycle that keeps both alive.
  gst::WeakRef pipeline;
  gst::Pad gate_pad;
  // Holds the blocking probe's id, or 0 once the gate is open. It is atomic because the gate may
  // be opened from a thread other than the streaming one.
  std::atomic<gulong> probe;
  std::string role;

  // The exchange lets just one caller see the id, so repeated or simultaneous calls remove the
  // probe once.
  void open() {
    if (const gulong id = probe.exchange(0); id != 0) gst_pad_remove_probe(gate_pad.get(), id);
  }
};

// On the sound output's pad: the segment follows the caps, so the sink has acquired its ring
// buffer by now. The recalculation runs off this streaming thread (see recalculate_latency_then).
GstPadProbeReturn open_gate_after_caps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // Other events pass and leave the probe in place; the first segment is handled, and the probe
  // then removes itself.
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  const auto& gate = *static_cast<std::shared_ptr<LatencyGate>*>(data);
  auto pipeline = gate->pipeline.lock();
  // With the pipeline gone there is no latency to recalculate, but the gate is still opened so
  // that a streaming thread is not left blocked at it.
  if (!pipeline) {
    gate->open();
    return GST_PAD_PROBE_REMOVE;
  }
  // The lambda copies the shared pointer, not the reference. Returning REMOVE frees the probe's
  // data, and the copy keeps the gate alive until the recalculation has finished.
  recalculate_latency_then(pipeline.get(), gate->role, [gate] { gate->open(); });
  return GST_PAD_PROBE_REMOVE;
}

// Holds the branch's buffers at `gate_pad` (upstream of the playout's probe) until the pipeline's
// latency includes `sink`. Events and queries pass, so the caps reach the sink meanwhile.
Result<> hold_until_latency_includes(GstElement* pipeline, GstElement* gate_element,
                                     GstElement* sink, std::string_view role) {
  gst::Pad gate_pad = static_pad(gate_element, "src");
  gst::Pad sink_pad = static_pad(sink, "sink");
  if (!gate_pad || !sink_pad) return fail("sound branch has no pad to hold its start");
  // The mask names buffers and buffer lists only. Blocking events too would stop the very caps and
  // segment that open the gate.
  const gulong id = gst_pad_add_probe(
      gate_pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                   GST_PAD_PROBE_TYPE_BUFFER_LIST),
      block_incoming, nullptr, nullptr);
  if (id == 0) return fail("could not hold the sound branch's start");
  auto gate = std::make_shared<LatencyGate>(pipeline, std::move(gate_pad), id, std::string(role));
  // If the opening probe cannot be installed nothing would ever release the buffers, so the gate
  // is opened again before the error is returned.
  if (gst::install_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, open_gate_after_caps,
                         std::make_unique<std::shared_ptr<LatencyGate>>(gate)) == 0) {
    gate->open();
    return fail("could not hold the sound branch's start");
  }
  return {};
}

// An output handed to a chain that fails before it takes it is closed, not released open.
struct ClosedUnlessUsed {
  // Refers to the function's own parameter, so emptying that optional is how the chain says it has
  // taken the output over. GStreamer wants an element in NULL before its last reference goes.
  std::optional<gst::Element>& output;
  ~ClosedUnlessUsed() {
    if (output && output->get() != nullptr) gst_element_set_state(output->get(), GST_STATE_NULL);
  }
};

}  // namespace

// Candidates are tried in the order given. Going to READY opens the device, so a sink that is
// installed but has no working output is passed over in favour of the next. The sink is returned
// in READY, and whoever drops it must first set it to NULL.
Result<gst::Element> open_audio_sink(std::string_view role,
                                     std::span<const char* const> factories) {
  for (const char* factory : factories) {
    auto sink = traced(role, "audio-sink", factory, false, [](GstElement* e) {
      gst::set_property(e, "async", false);
      gst::set_property(e, "sync", true);
      // Both values are in microseconds: a 40 ms buffer written in 10 ms pieces, so four pieces in
      // all. A small buffer keeps the sound's share of the latency low.
      g_object_set(e, "buffer-time", static_cast<gint64>(40000), "latency-time",
                   static_cast<gint64>(10000), nullptr);
    });
    if (!sink) continue;
    if (gst_element_set_state(sink->element.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(sink->element.get(), GST_STATE_NULL);
      continue;
    }
    return std::move(sink->element);
  }
  return fail("audio sink is unavailable");
}

// Gives a control worker only when there is an overlay; an empty optional is still success. An
// output that is passed in is used as it is, and otherwise one is opened here.
Result<std::optional<AudioControlWorker>> build_audio_receive_chain(
    GstElement* pipeline, GstPad* pad, const OverlayControlsRef& overlay,
    std::shared_ptr<MediaProgress> progress, const std::shared_ptr<LivePlayout>& playout,
    std::string_view role, std::optional<gst::Element> output) {
  const ClosedUnlessUsed unused{output};
  double volume = kDefaultVolume;
  if (overlay) {
    double wanted = 0;
    // The overlay's volume counts only when the access reports Done. Any other answer leaves the
    // default of 0.3, so building the branch does not depend on the overlay being reachable.
    if (overlay->volume_now(wanted) == OverlayControls::Access::Done) volume = wanted;
  }
  std::vector<BranchElement> entries;
  for (const auto& [label, factory] :
       {std::pair{"audio-depayloader", "rtpopusdepay"}, std::pair{"audio-decoder", "opusdec"},
        std::pair{"audio-converter", "audioconvert"},
        std::pair{"audio-resampler", "audioresample"}}) {
    // The plc property is opusdec's packet loss concealment, which fills lost packets with
    // estimated sound; the same lambda is run for all four elements.
    auto element = traced(role, label, factory, false,
                          [](GstElement* e) { gst::set_property(e, "plc", true); });
    if (!element) return fail(element.error());
    entries.push_back(std::move(*element));
  }
  auto volume_element = traced(role, "audio-volume", "volume", false, [&](GstElement* e) {
    // Names are unique within a bin, so a second sound branch with this name in the same pipeline
    // would be refused when it is added.
    gst_object_set_name(GST_OBJECT(e), "viewer-volume");
    g_object_set(e, "volume", volume, nullptr);
  });
  if (!volume_element) return fail(volume_element.error());
  // Kept raw because the handle moves on with the entries. Once the branch is attached the
  // pipeline holds the element, and the control worker is given this pointer.
  GstElement* volume_ptr = volume_element->element.get();
  entries.push_back(std::move(*volume_element));
  // The sound server's stream takes samples only as fast as it plays them: the queue takes the
  // sink's waiting off the decoding thread, and the playout judges lateness at its input.
  auto queue = traced(role, "audio-playout-queue", "queue", false, [](GstElement* e) {
    // The count and byte limits are off, so only time bounds the queue. At 1.5 s it can hold more
    // than the playout's budget of 1 s; beyond that the oldest sound is dropped and the decoder is
    // not held up.
    g_object_set(e, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time",
                 static_cast<guint64>(1'500'000'000), nullptr);
    gst::set_property(e, "leaky", "downstream");
  });
  if (!queue) return fail(queue.error());
  GstElement* queue_ptr = queue->element.get();
  entries.push_back(std::move(*queue));
  // Emptying `output` ends the guard's responsibility for it. From here the failure paths before
  // the attachment set the sink to NULL themselves.
  std::optional<gst::Element> opened = std::exchange(output, std::nullopt);
  if (!opened) {
    auto made = open_audio_sink(role);
    if (!made) return fail(made.error());
    opened = std::move(*made);
  }
  // The name is read from the element first, because the next line moves the element away. An
  // output handed in may come from any factory.
  const std::string sink_factory = gst::factory_name(opened->get());
  auto sink = std::make_optional(BranchElement{std::move(*opened), "audio-sink", sink_factory});
  // The probe goes on the queue's input while latency is still read from the sink, so the sink's
  // blocking writes do not count as late arrival.
  if (auto attached =
          LivePlayout::attach(playout, sink->element.get(), true, std::string(role), queue_ptr);
      !attached) {
    gst_element_set_state(sink->element.get(), GST_STATE_NULL);
    return fail(attached.error());
  }
  // The gate is the volume element's output, just before the queue whose input carries the playout
  // probe. Buffers are therefore judged only after the latency is up to date; a gate behind that
  // probe would come too late.
  if (auto held = hold_until_latency_includes(pipeline, volume_ptr, sink->element.get(), role);
      !held) {
    gst_element_set_state(sink->element.get(), GST_STATE_NULL);
    return fail(held.error());
  }
  // These probes only inform, so their failures are ignored. The indexes rely on the order of the
  // list above: 0 is the depayloader and 1 the decoder.
  if (progress) {
    (void)add_progress(entries[0].element.get(), "src", ProgressStage::AudioDepay, progress, "");
    (void)add_progress(entries[1].element.get(), "src", ProgressStage::AudioDecoded, progress, "");
    (void)add_progress(sink->element.get(), "sink", ProgressStage::AudioSinkInput, progress, "");
  }
  entries.push_back(std::move(*sink));
  if (auto attached = attach_receive_branch(
          pipeline, pad, std::move(entries), role, "link-audio-receive-elements",
          "link-incoming-audio-rtp-pad", "remove-incoming-audio-block-probe");
      !attached) {
    return fail(attached.error());
  }
  std::optional<AudioControlWorker> worker;
  // Started only once the branch is attached, and with the volume already set on the element, so
  // that worker and element begin with the same value.
  if (overlay) worker = spawn_audio_control_worker(volume_ptr, volume, std::string(role), overlay);
  console::out_line(kReceivingAudio);
  return worker;
}

// Gives a pad that is not wanted somewhere to send its data, since an unlinked source pad reports
// a flow error upstream. The pad must be unlinked when this is called. It is best effort: a
// failure is not reported.
void terminate_pad(GstElement* pipeline, GstPad* pad) {
  auto sink = gst::take_floating(gst_element_factory_make("fakesink", nullptr));
  if (!sink) return;
  // Without sync the data is thrown away at once instead of at its time, and without async the new
  // sink does not make the running pipeline wait for a preroll.
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
  if (!gst_bin_add(GST_BIN(pipeline), sink.get())) return;
  gst::Pad sink_pad = static_pad(sink.get(), "sink");
  if (gst_pad_link(pad, sink_pad.get()) != GST_PAD_LINK_OK ||
      !gst_element_sync_state_with_parent(sink.get())) {
    gst_element_set_state(sink.get(), GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), sink.get());
  }
}

namespace receive {

// Called for every pad webrtcbin adds. Sink pads belong to the sending direction and are ignored.
// A stream that is not wanted or cannot be built ends in a fakesink, so a bad one does not stop
// the others.
void on_loopback_pad_added(GstElement* /*webrtcbin*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto& context = *static_cast<LoopbackReceiveContext*>(data);
  auto pipeline = context.pipeline->lock();
  if (!pipeline) return;
  // The callback lets the classification claim the kind it has found. An Unexpected stream is
  // turned away before the claim is read, which is why the dereference below needs no check.
  auto incoming = classify_incoming_stream(
      pad, [&](StreamKind kind) { return context.workers->claim_stream(kind); });
  if (incoming.kind == IncomingKind::Unexpected) {
    console::err_line(kIgnoringStream);
    terminate_pad(pipeline.get(), pad);
    return;
  }
  StreamClaim claim = std::move(*incoming.claim);
  // The probe sits on the incoming pad itself, ahead of the depayloader, so packets are noted even
  // when the branch behind it cannot be built.
  if (context.progress) {
    install_progress_probe(
        pad, incoming.kind == IncomingKind::Audio ? ProgressStage::AudioRtp : ProgressStage::Rtp,
        context.progress);
  }
  if (incoming.kind == IncomingKind::Audio) {
    auto built = build_audio_receive_chain(pipeline.get(), pad, context.overlay, context.progress,
                                           context.playout, "loopback");
    if (!built) {
      // Video plays on without sound.
      console::err_line("[webrtc] could not build audio branch: " + built.error().outermost());
      terminate_pad(pipeline.get(), pad);
      return;
    }
    // Handing over the claim marks the stream as set up; the worker beside it may be empty when
    // there is no overlay.
    context.workers->store_audio_control(std::move(claim), std::move(*built));
    return;
  }
  std::optional<VideoTarget> target;
  {
    // The target can be used by one video stream only. A moved-from optional still holds a value,
    // so the reset is what makes a later stream find none; the mutex keeps two pads from both
    // taking it.
    std::lock_guard lock(*context.target_mutex);
    target = std::move(*context.target);
    context.target->reset();
  }
  if (!target) {
    terminate_pad(pipeline.get(), pad);
    return;  // the claim ends uncompleted
  }
  if (auto built = build_video_receive_chain(pipeline.get(), pad, std::move(*target),
                                             context.progress, context.playout, "loopback");
      !built) {
    console::err_line("[webrtc] could not build receive branch: " + built.error().outermost());
    terminate_pad(pipeline.get(), pad);
    return;
  }
  // The window is shown only after its branch is running, so a failed build does not bring up an
  // empty one.
  if (context.stage) context.stage->show_window();
  std::optional<IncomingBitrateWorker> worker;
  if (context.overlay) {
    // Bitrate telemetry is an extra: if the worker cannot start, the reason is printed and the
    // claim is still stored with no worker.
    auto spawned = spawn_incoming_bitrate_worker(pad, context.overlay);
    if (spawned) {
      worker = std::move(*spawned);
    } else {
      console::err_line("[webrtc] incoming bitrate telemetry disabled: " +
                        spawned.error().message());
    }
  }
  context.workers->store_incoming_bitrate(std::move(claim), std::move(worker));
}

}  // namespace receive
GstPadProbeReturn first_video_frame_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) return GST_PAD_PROBE_OK;
  auto* probe = static_cast<FirstFrameProbe*>(data);
  // The exchange lets the report run once even if two buffers were to meet the probe before it is
  // gone. An empty report is skipped.
  if (!probe->fired.exchange(true) && probe->report) {
    try {
      probe->report();
    } catch (...) {
      // Nothing may escape into the streaming thread; the report is best effort.
    }
  }
  // One buffer is enough, so the probe takes itself off and later pictures do not pay for it.
  return GST_PAD_PROBE_REMOVE;
}

void first_frame_probe_destroy(gpointer data) { gst::Box<FirstFrameProbe>::release(data); }

// The record passes to the probe and is freed by first_frame_probe_destroy. A return of 0 means
// that it was not installed, which window_tail turns into an error.
gulong install_first_video_frame_probe(GstPad* pad, std::function<void()> report) {
  auto record = std::make_unique<FirstFrameProbe>();
  record->report = std::move(report);
  return gst::install_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, first_video_frame_probe,
                            std::move(record), first_frame_probe_destroy);
}

// Does nothing with the data, because the block comes from the probe's type; OK keeps it in force.
GstPadProbeReturn incoming_video_block_probe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/,
                                             gpointer /*data*/) {
  return GST_PAD_PROBE_OK;
}

// The caller must keep the returned id and remove the probe with it, or nothing will flow from
// this pad again.
gulong install_incoming_video_block_probe(GstPad* pad) {
  return gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, incoming_video_block_probe,
                           nullptr, nullptr);
}

}  // namespace zorvel
