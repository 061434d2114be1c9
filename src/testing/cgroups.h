// Test support: where the kernel's control-group tree is mounted.

#ifndef KORVANE_TESTING_CGROUPS_H_
#define KORVANE_TESTING_CGROUPS_H_

#include <string>

namespace korvane::testing {

// The folder of the first cgroup2 mount of this process's mount namespace
// (from /proc/self/mountinfo), or "" without one.
std::string cgroup2_mount();

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_CGROUPS_H_
