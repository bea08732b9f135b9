#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zorvel::test {

// Things in an output's place that a recording must never replace, laid in a folder of their own:
// a FIFO, a symbolic link with the file it points to (holding "linked"), and a device node of our
// own where this may make one (the system's /dev/null otherwise).
struct RefusedOutputs {
  std::string folder;
  std::string fifo;
  std::string link;
  std::string linked;
  std::string device;

  // The names in the folder, sorted: a refused output must leave nothing beside them.
  std::vector<std::string> names() const;
};

RefusedOutputs lay_refused_outputs(const std::string& parent);

// A folder in `parent` that another user may write (0777, no sticky bit), a file of root's that
// only root may read (0600, outside that folder), and that other user (uid 65534, in a child
// process of its own) putting a symbolic link to that file in the place of every new hidden
// file (".tmp...") that appears in the folder, over and over, until the value goes. A program
// that writes, sets the mode of or measures its new file by name then reaches root's file.
// Needs root; `parent` must be reachable by the other user.
class SwappedNewFiles {
 public:
  explicit SwappedNewFiles(const std::string& parent);
  ~SwappedNewFiles();
  SwappedNewFiles(const SwappedNewFiles&) = delete;
  SwappedNewFiles& operator=(const SwappedNewFiles&) = delete;

  const std::string& folder() const { return folder_; }
  // Whether root's file is as it was laid: its content, its owner and its mode.
  ::testing::AssertionResult private_file_untouched() const;

 private:
  std::string folder_;
  std::string private_file_;
  pid_t other_ = -1;
};

// Whether process `pid` holds open a file in `folder`, with a name there or none (a file opened
// unnamed, or removed since).
bool holds_file_in(pid_t pid, const std::string& folder);
// The size of the largest such file, 0 when it holds none: how far a recording written to an
// unnamed file has come.
uintmax_t size_of_file_held_in(pid_t pid, const std::string& folder);

}  // namespace zorvel::test
