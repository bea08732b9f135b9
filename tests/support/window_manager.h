#pragma once

#include <memory>

#include "tests/support/background.h"
#include "tests/support/child.h"
#include "tests/support/xvfb.h"

namespace zorvel::test {

// A real window manager (openbox) on a test's X server, as every desktop runs one. Its settings
// are its own: no resistance at screen edges or other windows, so that a drag ends where the
// pointer does, and a press on a window focuses and raises it, as on a desktop. Ready once it
// announces itself on the root window; stopped by its pid when the value goes. The server must
// be the one this process's own clients use (Xvfb::use_in_process).
class WindowManager {
 public:
  explicit WindowManager(const Xvfb& server);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  TempDir home_;
  std::unique_ptr<Background> process_;
};

}  // namespace zorvel::test
