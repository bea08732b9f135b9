#pragma once

#include <memory>

namespace zorvel {

// The media-diagnostics log writer: a queue of lines and the thread that writes them.
class MediaLogWriter {
 public:
  // Drops the queue's sender, so the writer thread writes what is queued and ends.
  void close_queue();
};

// The process's writer, started on the first call; null when diagnostics are off or closed.
std::shared_ptr<MediaLogWriter> media_diagnostics_writer();

}  // namespace zorvel
