#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace zorvel {

class MediaDiagnosticsWriter;  // app/media_diagnostics/writer.h

// The process-wide media-diagnostics context. main builds it Configured; the first lookup of
// the writer starts it (Running) or gives up (Closed); close() ends it for good.
struct MediaDiagnostics {
  // The ids that every log line carries, each absent when its variable is unset or not text.
  struct Ids {
    std::optional<std::string> build, run, device, profile;
  };
  struct Configured {
    std::string log_dir;  // as given, never trimmed or made absolute
    Ids ids;
  };
  struct Running {
    std::shared_ptr<MediaDiagnosticsWriter> writer;
    std::thread thread;
  };
  struct Closed {};
  using State = std::variant<Configured, Running, Closed>;

  // Held while the state is inspected, started or replaced; never while a line is queued.
  std::mutex mutex;
  State state;

  // Turns any state into Closed. From Running it closes the writer's queue and waits, without a
  // time limit, for the writer thread to write what was queued and end.
  void close();
};

// The context main builds from ZORVEL_MEDIA_DIAGNOSTICS and the four id variables; none for
// repair-network (whose variables are not even read) or when the directory variable is unset
// or not text.
std::shared_ptr<MediaDiagnostics> media_diagnostics_from_env(bool repair_network);

// MEDIA_DIAGNOSTICS: set once by main before any other thread exists, then only read.
// Returns false (and keeps the first value) when called a second time.
bool set_media_diagnostics(std::shared_ptr<MediaDiagnostics> context);
// The cell's context, or null when diagnostics are off.
const std::shared_ptr<MediaDiagnostics>& media_diagnostics();

// Closes the context on release, so that an escaping exception closes it too.
class MediaDiagnosticsCloser {
 public:
  explicit MediaDiagnosticsCloser(std::shared_ptr<MediaDiagnostics> context)
      : context_(std::move(context)) {}
  ~MediaDiagnosticsCloser() {
    if (context_) context_->close();
  }
  MediaDiagnosticsCloser(const MediaDiagnosticsCloser&) = delete;
  MediaDiagnosticsCloser& operator=(const MediaDiagnosticsCloser&) = delete;

 private:
  std::shared_ptr<MediaDiagnostics> context_;
};

}  // namespace zorvel
