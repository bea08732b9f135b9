#pragma once

#include <string>

namespace zorvel::test {

// Pins this process's fonts: a private fontconfig configuration (FONTCONFIG_FILE) whose only
// folder holds DejaVu Sans and DejaVu Sans Bold, so that text measures the same everywhere.
// Call before anything asks fontconfig (the first text drawn); later calls do nothing.
void pin_fixture_fonts();

// The folder of the pinned fonts (created by pin_fixture_fonts).
const std::string& fixture_font_dir();
// Its configuration file, for FONTCONFIG_FILE in a child process.
const std::string& fixture_font_config();

}  // namespace zorvel::test
