#pragma once

namespace zorvel {

// Raises the soft limit of open files to the hard limit, so that a server holding many
// connections is bounded by its own limits rather than the shell's default. Best effort.
void raise_open_file_limit();

}  // namespace zorvel
