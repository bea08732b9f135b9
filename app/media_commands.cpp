#include "app/media_commands.h"

#include <gst/gst.h>

#include "app/command_runtime.h"
#include "app/encoder_characterization.h"
#include "app/peer.h"
#include "app/peer/host.h"
#include "app/peer/watch.h"
#include "app/preview.h"
#include "app/quality.h"
#include "app/record.h"
#include "app/targets.h"
#include "app/troubleshoot.h"
#include "app/webrtc/transport.h"
#include "app/webrtc/warm_up.h"
#include "app/window.h"
#include "app/window/target.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "platform/x11.h"

namespace zorvel {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

template <class Body>
Result<> with_gstreamer(Body body) {
  if (auto ready = init_gstreamer(); !ready) return ready;
  return body();
}

// `watch --out`: the output is checked as `record` checks it, before the relay is reached, and
// is written the same way, beside the target, taking its place once the session has ended with
// a frame written (a session that ends on an error keeps what it recorded).
Result<> watch_to_file(const command::Watch& watch) {
  auto output = prepare_output(*watch.out);
  if (!output) return fail(std::move(output.error()));
  // As for the window: the DTLS certificate and the receive plugins are made while the relay
  // connection is set up, not after the join.
  const auto warming = warm_up_webrtc(true, DefaultCertificate::StandIn);
  return block_on_runtime([&] {
    return watch::run(watch::File{&*output, *watch.out}, watch.code, watch.server);
  });
}

}  // namespace

Result<> init_gstreamer() {
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return {};
  Error failure(error != nullptr && error->message != nullptr
                    ? error->message
                    : "GStreamer could not be initialised");
  if (error != nullptr) g_error_free(error);
  return fail(std::move(failure));
}

Result<> run_media_command(Cli& cli) {
  x11::init_threads();
  return std::visit(
      Overloaded{
          [](command::List& list) { return run_list(list.json); },
          [](command::Record& record) {
            return with_gstreamer([&] { return run_record(record); });
          },
          [](command::Loopback& loopback) {
            return with_gstreamer([&]() -> Result<> {
              if (auto rate = check_frame_rate(loopback.quality); !rate) return rate;
              if (auto streamable = check_streamable_codec(loopback.quality.codec); !streamable)
                return streamable;
              auto settings = resolve_quality(loopback.quality, loopback.hwnd);
              if (!settings) return fail(settings.error());
              console::out_line(loopback_line(*settings));
              if (loopback.show) {
                auto window =
                    window::open_playback_window("zorvel - loopback", false, 0, 1280, 720);
                if (!window) return fail(std::move(window.error()));
                return run_loopback(*settings, window::window_target((*window)->reporter()),
                                    loopback.seconds);
              }
              return run_loopback(*settings, LoopbackFile{loopback.out}, loopback.seconds);
            });
          },
          [](command::CharacterizeBitrate& parent) {
            return with_gstreamer([&] { return run_characterize_bitrate(parent.encoder); });
          },
          [](command::CharacterizeBitrateWorker& worker) {
            return with_gstreamer([&] { return run_characterization_worker(worker.encoder); });
          },
          [](command::Host& host) {
            return with_gstreamer([&]() -> Result<> {
              if (auto rate = check_frame_rate(host.quality); !rate) return rate;
              if (auto streamable = check_streamable_codec(host.quality.codec); !streamable)
                return streamable;
              // A window that is not there would only show once a viewer joins.
              const auto facts = measure_capture(host.hwnd);
              if (auto target = check_capture_target(host.hwnd, facts); !target) return target;
              auto settings = resolve_quality(host.quality, host.hwnd, facts);
              if (!settings) return fail(settings.error());
              console::out_line(hosting_line(*settings));
              return block_on_runtime([&] {
                return host::run(std::move(host.visible_to), *settings, std::move(host.server));
              });
            });
          },
          [](command::Watch& watch) {
            return with_gstreamer([&]() -> Result<> {
              if (watch.out) return watch_to_file(watch);
              // The DTLS certificate and the receive plugins are made while the window opens
              // and the relay connection is set up, not after the join. The session gives its
              // DTLS decoders a certificate of its own, so GStreamer's default is a stand-in
              // here; a session run in a process with other peers keeps the real one.
              const auto warming = warm_up_webrtc(true, DefaultCertificate::StandIn);
              // The window opens before the session starts and closes when it ends, also when
              // the runtime could not be built.
              auto window = window::open_viewer_window(watch.profile, watch.cascade);
              if (!window) return fail(std::move(window.error()));
              const StageReporter records = (*window)->reporter();
              auto video = window::window_target(records).output;
              std::shared_ptr<window::PlaybackWindow> owned(std::move(*window));
              return block_on_runtime([&] {
                return watch::run(watch::Window{records, std::move(video), std::move(owned)},
                                  watch.code, watch.server);
              });
            });
          },
          [](command::Troubleshoot& troubleshoot) -> Result<> {
            return block_on_runtime(
                [&] { return on_one_strand(troubleshoot::run(troubleshoot.server)); });
          },
          [](command::Preview& preview) {
            return with_gstreamer([&] { return run_preview(preview); });
          },
          [](auto&) -> Result<> { return fail(Error("not a media command")); },
      },
      cli.command);
}

}  // namespace zorvel
