// Run groups that services no longer running left behind: a service
// killed outright (SIGKILL, a crash) never removes the empty groups it
// kept for later runs, and each such group stays in the service's group
// until someone removes it. The next service started in the same group
// removes those it can prove ended:
//   - the name is a run group's ("korvane-<pid>-<16 hex digits>-<n>") and
//     not one of the caller's own start;
//   - no process of the parent group other than the caller has that pid
//     in its own PID namespace (a service makes its runs' groups inside
//     its own group, so a live one is always there, whatever namespace it
//     sees its pid in); a recycled pid merely keeps the groups until a
//     later start;
//   - every process of the parent group can be told: one outside this
//     PID namespace, or whose status cannot be read, stops the sweep;
//   - the group is empty: removing a group that holds processes or a
//     group of its own fails, and such a group stays.
// The parent's members are read after its groups are listed, so that the
// service that made a listed group is seen while it lives.
//
// Internal to the run groups (run_groups.cpp); thread-safe.

#ifndef KORVANE_EXECUTOR_ENDED_GROUPS_H_
#define KORVANE_EXECUTOR_ENDED_GROUPS_H_

#include <cstddef>
#include <string_view>

namespace korvane {

// Removes, in the group whose folder is `parent_fd` (borrowed), the empty
// run groups of services that no longer run, except those whose names
// start with `own_prefix`; answers how many it removed. Never throws.
size_t sweep_ended_services_groups(int parent_fd,
                                   std::string_view own_prefix) noexcept;

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_ENDED_GROUPS_H_
