#include "tests/support/refused_outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zorvel::test {

std::vector<std::string> RefusedOutputs::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

RefusedOutputs lay_refused_outputs(const std::string& parent) {
  RefusedOutputs laid;
  laid.folder = parent + "/specials";
  std::filesystem::create_directory(laid.folder);
  laid.fifo = laid.folder + "/fifo";
  EXPECT_EQ(::mkfifo(laid.fifo.c_str(), 0644), 0);
  laid.linked = laid.folder + "/linked";
  std::ofstream(laid.linked) << "linked";
  laid.link = laid.folder + "/link";
  std::filesystem::create_symlink(laid.linked, laid.link);
  laid.device = laid.folder + "/null";
  if (::mknod(laid.device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) laid.device = "/dev/null";
  return laid;
}

}  // namespace zorvel::test
