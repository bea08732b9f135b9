// What a media thread pays per recorded event and per counted buffer.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <filesystem>

#include "app/media_diagnostics/progress.h"
#include "app/media_diagnostics/writer.h"

namespace {

// One record call (serialise one small event and offer it to the queue) with the writer
// running into a real file in a temporary folder.
void BM_RecordEvent(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "zorvel-bench-media-log";
  auto context = std::make_shared<zorvel::MediaDiagnostics>();
  context->state = zorvel::MediaDiagnostics::Configured{dir.string(), {.build = "bench"}};
  auto writer = zorvel::media_diagnostics_writer(*context);
  if (!writer) {
    state.SkipWithError("could not open the log");
    return;
  }
  std::int64_t seq = 0;
  for (auto _ : state) {
    zorvel::json::Writer payload;
    payload.begin_object().key("seq").number(++seq).key("stage").string("rtp");
    payload.key("bytes").number(std::int64_t{1200}).end_object();
    writer->record("media-progress", "host-viewer-1", zorvel::json::Fragment{payload.take()});
  }
  context->close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordEvent);

// One progress probe's work for one buffer.
void BM_CountBuffer(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  zorvel::MediaProgress progress;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 1200, nullptr);
  GST_BUFFER_PTS(buffer) = GST_SECOND;
  for (auto _ : state) zorvel::count_progress(progress, zorvel::ProgressStage::Parsed, buffer);
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_CountBuffer);

}  // namespace

BENCHMARK_MAIN();
