#include "app/dispatch.h"

#include <fmt/format.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/auth.h"
#include "app/encoder_characterization.h"
#include "app/firewall.h"
#include "app/peer.h"
#include "app/peer/host.h"
#include "app/peer/watch.h"
#include "app/preview.h"
#include "app/quality.h"
#include "app/record.h"
#include "app/targets.h"
#include "app/troubleshoot.h"
#include "app/webrtc/transport.h"
#include "app/window.h"
#include "app/window/target.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/runtime.h"
#include "signal/server.h"

namespace zorvel {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

Result<> logout() {
  auto path = session_file_path();
  if (!path) return fail(std::move(path.error()));
  // unlink ignores the file's own mode, so a read-only session file goes too.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(errno).context(fmt::format("remove session {}", path->string())));
  }
  console::out_line(kSignedOut);
  return {};
}

// Builds a runtime, blocks on the command's top-level operation and drops the runtime (pending
// work cancelled, threads joined) before returning its result.
template <class MakeOperation>
Result<> block_on_runtime(MakeOperation make_operation) {
  auto runtime = build_runtime();
  if (!runtime) return fail(std::move(runtime.error()));
  return (*runtime)->block_on(make_operation());
}

template <class Body>
Result<> with_gstreamer(Body body) {
  if (auto ready = init_gstreamer(); !ready) return ready;
  return body();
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

Result<> run_command(Cli cli) {
  set_dpi_awareness();
  return std::visit(
      Overloaded{
          [](command::List& list) { return run_list(list.json); },
          [](command::Record& record) {
            return with_gstreamer([&] { return run_record(record); });
          },
          [](command::Loopback& loopback) {
            return with_gstreamer([&]() -> Result<> {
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
          [](command::Serve& serve) -> Result<> {
            // The relay is one event loop: its rooms and connections belong to one thread.
            auto runtime = build_runtime(1);
            if (!runtime) return fail(std::move(runtime.error()));
            return (*runtime)->block_on(serve_relay(serve.addr));
          },
          [](command::Host& host) {
            return with_gstreamer([&]() -> Result<> {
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
          [](command::Login& login) -> Result<> {
            return block_on_runtime([&] { return run_login(login.server); });
          },
          [](command::Logout&) { return logout(); },
          [](command::Watch& watch) {
            return with_gstreamer([&]() -> Result<> {
              if (watch.out) {
                return block_on_runtime(
                    [&] { return watch::run(watch::File{*watch.out}, watch.code, watch.server); });
              }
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
          [](command::RepairNetwork& repair) -> Result<> {
            const int status = firewall::repair_network(repair.elevated, repair.requester,
                                                        repair.requester_created);
            std::fflush(nullptr);
            std::exit(status);
          },
          [](command::Preview& preview) {
            return with_gstreamer([&] { return run_preview(preview); });
          },
      },
      cli.command);
}

}  // namespace zorvel
