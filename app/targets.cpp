/*
 * Finds the X11 windows that can be offered for capture and writes them out as JSON or as an
 * aligned text table. The facts about each top-level window pass through one filter, the windows
 * that remain are sorted by area, and that one list feeds both forms. JSON receives titles and
 * process names whole, while the table shortens titles and escapes both. An X11 failure travels up
 * as the result's error before anything is printed.
 */
#include "app/targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signal/json.h"

namespace zorvel {
namespace {

// Window types that are part of the desktop or of another window, never a thing to share.
constexpr std::array<std::string_view, 12> kExcludedTypes = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND",
};

// Widths are in characters. A longer cell is not cut; it pushes the rest of its line to the right.
constexpr size_t kHwndWidth = 12;
constexpr size_t kSizeWidth = 11;
constexpr size_t kProcessWidth = 24;
constexpr size_t kTitleChars = 48;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" takes two bytes but
// counts once.
size_t char_count(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// Cuts only where a new character begins, so a multi-byte one is not split. With count 2, "aéb" is
// cut at "b", byte 3, which keeps the three bytes of "aé".
std::string first_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i]) && seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// The spaces go after the text, so the cell is left-aligned; pad_right puts them in front. The
// width is compared before subtracting because size_t would wrap for a text that is too long.
std::string pad_left(std::string_view text, size_t width) {
  const size_t n = char_count(text);
  return std::string(text) + std::string(n < width ? width - n : 0, ' ');
}

std::string pad_right(std::string_view text, size_t width) {
  const size_t n = char_count(text);
  return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

std::string table_line(std::string_view hwnd, std::string_view size, std::string_view process,
                       std::string_view title) {
  return pad_left(hwnd, kHwndWidth) + " " + pad_right(size, kSizeWidth) + "  " +
         pad_left(process, kProcessWidth) + " " + std::string(title);
}

}  // namespace

bool enum_capture_windows(const x11::WindowFacts& window, std::vector<CaptureTarget>& targets) {
  if (!window.viewable || window.override_redirect || window.transient) return true;
  // One excluded type rejects a window that lists several; a window that lists none passes this
  // test.
  for (const auto& type : window.types) {
    if (std::find(kExcludedTypes.begin(), kExcludedTypes.end(), type) != kExcludedTypes.end()) {
      return true;
    }
  }
  if (window.width < kMinCaptureWidth || window.height < kMinCaptureHeight ||
      window.title.empty()) {
    return true;
  }
  targets.push_back(CaptureTarget{window.title, process::executable_name(window.pid), window.id,
                                  window.pid, window.width, window.height});
  return true;
}

Result<std::vector<CaptureTarget>> capture_targets() {
  auto connection = x11::connect();
  if (!connection) return fail(connection.error());
  auto windows = x11::top_level_windows(*connection);
  if (!windows) return fail(windows.error());
  std::vector<CaptureTarget> targets;
  for (const auto& window : *windows) {
    if (!enum_capture_windows(window, targets)) break;
  }
  // The stable sort is what keeps equal areas in enumeration order. Areas are multiplied in 64
  // bits because the product of two int32_t sides can overflow 32.
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
    return int64_t{a.width} * a.height > int64_t{b.width} * b.height;
  });
  return targets;
}

std::string targets_json(const std::vector<CaptureTarget>& targets) {
  json::Writer out;
  out.begin_array();
  for (const auto& target : targets) {
    out.begin_object();
    out.key("hwnd").number(target.hwnd);
    out.key("pid").number(target.pid);
    out.key("title").string(target.title);
    out.key("process").string(target.process);
    out.key("width").number(int64_t{target.width});
    out.key("height").number(int64_t{target.height});
    out.end_object();
  }
  out.end_array();
  return out.take();
}

std::vector<std::string> targets_table(const std::vector<CaptureTarget>& targets) {
  std::vector<std::string> lines;
  if (targets.empty()) return lines;
  lines.push_back(table_line("HWND", "SIZE", "PROCESS", "TITLE"));
  // The title is cut before it is escaped, so kTitleChars counts characters of the window's own
  // title, not of the escaped text.
  for (const auto& target : targets) {
    // Titles and process names come from other programs: shown only once made harmless.
    lines.push_back(table_line(
        std::to_string(target.hwnd), fmt::format("{}x{}", target.width, target.height),
        escape_foreign(target.process), escape_foreign(first_chars(target.title, kTitleChars))));
  }
  return lines;
}

Result<> run_list(bool json) {
  auto targets = capture_targets();
  if (!targets) return fail(targets.error());
  // With no windows the JSON form still prints an array, an empty one; only the text form replaces
  // the list with a sentence.
  if (json) {
    console::out_line(targets_json(*targets));
    return {};
  }
  if (targets->empty()) {
    console::out_line(kNoCapturableWindows);
    return {};
  }
  for (const auto& line : targets_table(*targets)) console::out_line(line);
  return {};
}

}  // namespace zorvel
