#include "platform/desktop.h"

#include <X11/Xlib.h>

namespace zorvel {

void init_desktop_process() { XInitThreads(); }

Result<> set_taskbar_identity() { return {}; }

void set_dpi_awareness() {}

}  // namespace zorvel
