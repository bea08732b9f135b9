#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvel {

// The identity the desktop groups our windows under (the playback window's WM_CLASS).
inline constexpr std::string_view kAppIdentity = "tavrik.zorvel";

// X11 keys windows by WM_CLASS, set when the window is made: nothing to set process-wide, so
// this cannot fail.
Result<> set_taskbar_identity();

// Asks the desktop to open an address in the user's browser. xdg-open is waited for a few
// seconds: it fails with "the shell refused to open a browser (code {})" holding the error
// number when it cannot be started, and with "xdg-open exited with status {}" (or "... was
// ended by signal {}") when it gives up, as it does with no browser configured. One still
// running after the wait has handed the address to a browser. Callers decide which addresses
// may be opened. Blocks for up to that wait.
Result<> open_in_browser(const std::string& url);

// X11 has no per-process DPI mode; DPI for sizing comes from Xft.dpi when a window is made.
void set_dpi_awareness();

}  // namespace zorvel
