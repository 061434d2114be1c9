/*
 * Finds the first line of this process's mountinfo whose filesystem type, after the " - "
 * separator, is cgroup2, and answers its mount point.
 */
#include "testing/cgroups.h"

#include <fstream>
#include <sstream>

namespace korvane::testing {

std::string cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream f(line.substr(0, dash));
    std::string id, parent, device, root, point;
    // The fifth space-separated field before the separator is the mount point.
    f >> id >> parent >> device >> root >> point;
    return point;
  }
  return "";
}

}  // namespace korvane::testing
