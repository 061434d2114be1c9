// Control groups for runs: where the host allows it, each run's shell
// starts inside a cgroup v2 group of its own below the service's own
// group, so that at the end of the run everything it started, whatever
// session or process group it moved to, is killed at once through
// cgroup.kill and the group removed. Making and removing a group costs
// more than a short run's own start, so a group that emptied by itself
// (its processes all ended, none was killed, it holds no group of its own
// and is not frozen) is kept, empty, for a later run; one that ever
// received cgroup.kill is never used again, as on some kernels the kill
// also reaches processes that join later.
//
// The service's group is found from /proc/self/cgroup and the cgroup2
// mount from /proc/self/mountinfo, once, on first use; its folder stays
// open and each run's group is made and removed relative to it. Where no
// group can be made there (no cgroup2 mount, a read-only one, an account
// that does not own its group, a kernel without cgroup.kill), runs get
// none and fall back to their process group (see child_process.h).
// Where groups work, a run whose group cannot be made does not run.
//
// RunGroup::make is internal to the execution engine (a child's start is
// its one caller, and refuses the run with the reason make gives); what
// the entry program calls (remove_kept_run_groups, run_groups_notice,
// remove_ended_services_groups)
// never fails.
//
// Thread-safe: the lookup happens once; each RunGroup belongs to one run.

#ifndef KORVANE_EXECUTOR_RUN_GROUPS_H_
#define KORVANE_EXECUTOR_RUN_GROUPS_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "core/result.h"

namespace korvane {

// One run's group. Moving hands it over; the destructor ends and removes
// it (see end()) and closes its folder.
class RunGroup {
 public:
  RunGroup() = default;
  ~RunGroup();
  RunGroup(RunGroup&& other) noexcept;
  RunGroup& operator=(RunGroup&& other) noexcept;
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

  // An empty group kept from an earlier run, or else a new one, named so
  // that no other run of any service in the same group uses the name.
  // When runs get no groups at all, an empty RunGroup (dir_fd() -1); fails
  // with the reason when groups work but this one cannot be made.
  static Result<RunGroup> make();

  // Lets the group be kept for a later run when it empties by itself; a
  // group is only offered once a run has started in it.
  void allow_reuse() { reuse_ = true; }

  // The group's folder (for CLONE_INTO_CGROUP), open until the destructor,
  // also after end(); -1 when empty.
  int dir_fd() const { return dir_fd_; }

  // Kills every process in the group, waits up to `limit` until none is
  // left and removes the group; a group that may be reused and emptied by
  // itself is instead kept, and offered to later runs once this RunGroup
  // goes. Once only; later calls do nothing. A group that cannot be
  // removed now is removed by a later make().
  void end(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // "korvane-<pid>-<16 hex digits, random per start>-<n>" and its end.
  static constexpr size_t kNameSize = 64;

 private:
  // Removes the group: kills what is left, waits up to `limit`, and hands
  // a group that cannot be removed to a later make().
  void remove(std::chrono::milliseconds limit);
  // end(), then offers a kept group to later runs or removes it; closes
  // the folders.
  void release() noexcept;

  int dir_fd_ = -1;
  int events_fd_ = -1;  // its cgroup.events
  bool ended_ = true;
  bool reuse_ = false;  // allow_reuse() was called
  bool kept_ = false;   // end() found it emptied by itself
  char name_[kNameSize] = {};
};

// Sends SIGKILL to every process of the group whose folder is `dir_fd`
// (borrowed), and marks the group as never to be reused. Answers false
// when the group cannot be reached. Thread-safe.
bool kill_run_group(int dir_fd);

// Removes the groups kept for later runs; groups that runs still hold are
// removed when those end, and none is kept any more. For the service's
// exit (a process's normal exit does it too, without a log line for a
// group that cannot be removed). Thread-safe.
void remove_kept_run_groups(bool log = true) noexcept;

// Removes the empty groups that services no longer running left in the
// service's group (one killed before it removed the groups it kept; see
// ended_groups.h for which are taken for ended), and names this start's
// groups after the calling process, which under --daemon is not the one
// that first looked the group up. Call once, before the first run; answers
// how many groups it removed. Never fails.
size_t remove_ended_services_groups() noexcept;

// The start-up line that says whether runs get groups of their own and
// where, or why not and what ends their processes then. Looks the
// service's group up when nothing has yet. Thread-safe.
struct RunGroupsNotice {
  bool available = false;
  std::string text;
};
RunGroupsNotice run_groups_notice();

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_RUN_GROUPS_H_
