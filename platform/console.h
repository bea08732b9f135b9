#pragma once

#include <string_view>

namespace zorvel::console {

// Line-oriented output shared by every thread. Each call writes one whole line (a line feed is
// appended) under the stream's lock, so lines from different threads never interleave.
// Text that another party controls goes through escape_foreign() before it gets here.
void out_line(std::string_view line);
void err_line(std::string_view line);

// Writes text to standard error as is, under the standard-error lock, and reports whether the
// whole text was written.
bool err_write(std::string_view text);
// The same for standard output (help text, JSON documents).
bool out_write(std::string_view text);

}  // namespace zorvel::console
