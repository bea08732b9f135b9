#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/x11.h"

namespace zorvel {

// One window that can be captured.
struct CaptureTarget {
  std::string title;    // never empty
  std::string process;  // executable file name of the owner; empty when unknown
  int64_t hwnd = 0;
  uint32_t pid = 0;
  int32_t width = 0;
  int32_t height = 0;
};

inline constexpr int32_t kMinCaptureWidth = 320;
inline constexpr int32_t kMinCaptureHeight = 240;

// Appends the window when it can be shared: shown, a managed top-level window (not
// override-redirect, not transient for another), not a desktop, dock, utility or pop-up
// window, at least 320 by 240 and titled. Always asks for the enumeration to go on.
bool enum_capture_windows(const x11::WindowFacts& window, std::vector<CaptureTarget>& targets);

// The capturable windows, largest first (equal areas keep the enumeration order).
Result<std::vector<CaptureTarget>> capture_targets();

std::string targets_json(const std::vector<CaptureTarget>& targets);
// The table's lines, header first; empty for no window.
std::vector<std::string> targets_table(const std::vector<CaptureTarget>& targets);

inline constexpr std::string_view kNoCapturableWindows = "No capturable windows found.";

// The list command.
Result<> run_list(bool json);

}  // namespace zorvel
