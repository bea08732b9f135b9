#include "app/media_diagnostics/writer.h"

namespace zorvel {

void MediaLogWriter::close_queue() {}

std::shared_ptr<MediaLogWriter> media_diagnostics_writer() { return nullptr; }

}  // namespace zorvel
