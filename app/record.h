#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/quality.h"
#include "platform/error.h"
#include "platform/files.h"

namespace zorvel {

struct RecordOptions {
  int64_t hwnd = 0;
  std::string out;
  QualityArgs quality;
  uint64_t seconds = 0;
};

// The record command: capture, encode and write a Matroska file for a number of seconds.
Result<> run_record(const RecordOptions& options);

// Runs a started-or-not pipeline for `seconds` (or until end of stream or an error), then
// finishes the file with an end-of-stream and sets the pipeline to NULL. When `keep_going` says
// no more, the run is abandoned: the pipeline is set to NULL without finishing anything.
Result<> run_recording(GstElement* pipeline, uint64_t seconds,
                       const std::function<bool()>& keep_going = {});

// Checks what the recording left behind and prints its size.
Result<> report_recording(const std::string& path, uint64_t frames);
// The size of a finished recording written to `output`, which the user knows as `shown`; fails
// when it holds no frame.
Result<uint64_t> recorded_size(const PendingFile& output, std::string_view shown, uint64_t frames);

std::string recording_line(const struct CaptureSettings& settings, std::string_view out);
std::string wrote_line(std::string_view path, uint64_t bytes);
std::string captured_nothing_text(std::string_view path);
std::string no_frames_text(std::string_view path);
// No frame because the window was wholly off the screen the whole time.
std::string off_screen_text(std::string_view path);
// The context of a failure that is the output path's own.
std::string output_path_text(std::string_view path);

// The new file a recording is written to before it takes the place of `out`, made before
// anything is captured or connected: an `out` that is a folder, a FIFO, a device or a symbolic
// link, or in a folder that cannot be written, is refused at once, in the context
// output_path_text.
Result<PendingFile> prepare_output(const std::string& out);
// Puts a recording in the place of `out`, in the same context.
Result<> place_output(PendingFile& output, const std::string& out);

}  // namespace zorvel
