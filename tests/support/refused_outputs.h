#pragma once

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

}  // namespace zorvel::test
