/*
 * Builds a temporary folder with links to two system fonts and a fontconfig file, then points the
 * process at it through the environment. The paths live in one static Folder, which the accessors
 * read and whose destructor deletes the tree.
 */
#include "tests/support/fonts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace zorvel::test {
namespace {

constexpr const char* kSystemDejaVu = "/usr/share/fonts/truetype/dejavu";

// The folder goes when the test program ends.
struct Folder {
  std::string root;
  std::string fonts;
  std::string conf;
  // Removes the links, not the system fonts they point to. An empty root means nothing was pinned.
  ~Folder() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
};

Folder& folder() {
  static Folder dir;
  return dir;
}

}  // namespace

void pin_fixture_fonts() {
  static std::once_flag once;
  // If a step throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [] {
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "zorvel-fonts-XXXXXX").string();
    // Replaces the X characters in templ with the name it created.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path root(templ);
    fs::create_directories(root / "fonts");
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
      fs::create_symlink(fs::path(kSystemDejaVu) / name, root / "fonts" / name);
    }
    std::ofstream conf(root / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
         << "  <dir>" << (root / "fonts").string() << "</dir>\n"
         << "  <cachedir>" << (root / "cache").string() << "</cachedir>\n"
         << "</fontconfig>\n";
    // Closed before the variable is set, so that fontconfig finds the complete file.
    conf.close();
    folder().root = root.string();
    folder().fonts = (root / "fonts").string();
    folder().conf = (root / "fonts.conf").string();
    setenv("FONTCONFIG_FILE", (root / "fonts.conf").c_str(), 1);
  });
}

// Empty until pin_fixture_fonts has succeeded.
const std::string& fixture_font_dir() { return folder().fonts; }

const std::string& fixture_font_config() { return folder().conf; }

}  // namespace zorvel::test
