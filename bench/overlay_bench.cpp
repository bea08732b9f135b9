// Costs of the software-drawn parts of the playback window: the overlay's cache hit and
// repaints, the status card, and one line of text.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "app/overlay.h"
#include "app/overlay/raster.h"
#include "app/text.h"
#include "app/window/card.h"

namespace zorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Fixture shared by the overlay benchmarks: a filled-in state plus the fallback composition that
// paint_overlay takes. Members initialise in declaration order, whatever the order of the
// initialiser list.
struct Overlay {
  explicit Overlay(float dpi_scale)
      : gst_ready((gst_init(nullptr, nullptr), true)),
        status(std::make_shared<Guarded<ConnectionStatus>>()),
        state(new_overlay_state(PlaybackProfile::Friend, 0, status)),
        fallback(overlay::fallback_composition()) {
    auto s = state.lock();
    s->video_width = 1920;
    s->video_height = 1080;
    // The client area grows with the scale while the video stays 1920x1080: scale 1 gives
    // 1280x720, scale 2 gives 2560x1440, four times the pixels.
    s->client_width = uint32_t(1280 * dpi_scale);
    s->client_height = uint32_t(720 * dpi_scale);
    s->dpi_scale = dpi_scale;
    s->pinned = true;
    s->host_name = "tavrik";
    s->incoming_kbps = 29000;
    s->viewer_count = 3;
    s->frame_rate = 60;
    s->hovered = ControlKind::Badge;
  }
  // GStreamer first: the fallback composition is a GStreamer object.
  bool gst_ready;
  // Must stay above state, whose initialiser passes this pointer to new_overlay_state.
  std::shared_ptr<Guarded<ConnectionStatus>> status;
  Guarded<OverlayState> state;
  OverlayComposition fallback;
};

void BM_OverlayCacheHit(benchmark::State& bench) {
  Overlay overlay(1);
  const auto now = Clock::now();
  // An untimed first paint fills the cache. The loop then repeats it with the same state and the
  // same now, so neither gives a reason to redraw.
  overlay::paint_overlay(overlay.state, overlay.fallback.get(), now);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(overlay::paint_overlay(overlay.state, overlay.fallback.get(), now));
  }
}
BENCHMARK(BM_OverlayCacheHit);

void BM_OverlayRepaint(benchmark::State& bench) {
  Overlay overlay(float(bench.range(0)));
  const auto now = Clock::now();
  for (auto _ : bench) {
    // Dropping the cached composition forces a full repaint in each iteration. The temporary lock
    // ends with this statement, before paint_overlay is handed the same guarded state.
    overlay.state.lock()->cached_composition.reset();
    benchmark::DoNotOptimize(overlay::paint_overlay(overlay.state, overlay.fallback.get(), now));
  }
}
BENCHMARK(BM_OverlayRepaint)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_Card1080p(benchmark::State& bench) {
  const auto copy = window::stage_copy(ConnectionStage::FindingDirectRoute);
  for (auto _ : bench) benchmark::DoNotOptimize(window::paint_card(1920, 1080, 96, copy));
}
BENCHMARK(BM_Card1080p)->Unit(benchmark::kMillisecond);

void BM_DrawText40At30px(benchmark::State& bench) {
  // Allocated once, outside the timing; each iteration draws over the text of the one before.
  Raster raster = Raster::transparent(900, 60);
  const std::string line = "Finding a direct route across the networ";  // 40 characters
  for (auto _ : bench) draw_text(raster, 4, 40, line, 30, false, {1, 1, 1, 1});
}
BENCHMARK(BM_DrawText40At30px)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorvel

BENCHMARK_MAIN();
