#include "app/dispatch.h"

#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "app/auth.h"
#include "app/encoder_characterization.h"
#include "app/peer/watch.h"
#include "app/quality.h"
#include "app/record.h"
#include "app/targets.h"
#include "app/webrtc/transport.h"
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

Result<> media_command(std::string_view name) {
  if (auto ready = init_gstreamer(); !ready) return ready;
  return fail(not_available(name));
}

}  // namespace

Error not_available(std::string_view command) {
  return Error(fmt::format("{} is not available yet", command));
}

Result<> init_gstreamer() {
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return {};
  Error failure(error != nullptr && error->message != nullptr ? error->message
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
              auto settings = resolve_quality(loopback.quality, loopback.hwnd);
              if (!settings) return fail(settings.error());
              console::out_line(loopback_line(*settings));
              // The playback window is not part of this version.
              if (loopback.show) return fail(not_available("loopback"));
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
            return block_on_runtime([&] { return serve_relay(serve.addr); });
          },
          [](command::Host& host) {
            return with_gstreamer([&]() -> Result<> {
              auto settings = resolve_quality(host.quality, host.hwnd);
              if (!settings) return fail(settings.error());
              console::out_line(hosting_line(*settings));
              return fail(not_available("host"));
            });
          },
          [](command::Login& login) -> Result<> {
            return block_on_runtime([&] { return run_login(login.server); });
          },
          [](command::Logout&) { return logout(); },
          [](command::Watch& watch) {
            return with_gstreamer([&]() -> Result<> {
              // The playback window opens here once it exists; until then only --out plays.
              if (!watch.out) return fail(not_available("watch"));
              return block_on_runtime(
                  [&] { return watch::run(watch::File{*watch.out}, watch.code, watch.server); });
            });
          },
          [](command::Troubleshoot&) -> Result<> {
            return block_on_runtime([]() -> asio::awaitable<Result<>> {
              co_return fail(not_available("troubleshoot"));
            });
          },
          [](command::RepairNetwork&) -> Result<> { return fail(not_available("repair-network")); },
          [](command::Preview&) { return media_command("preview"); },
      },
      cli.command);
}

}  // namespace zorvel
