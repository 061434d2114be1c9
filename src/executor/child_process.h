// Starting one command through /bin/sh and collecting its output under a
// deadline.
//
// The child is started without copying the service's address space
// (clone(CLONE_VM | CLONE_VFORK) on a stack each thread keeps for it, so
// that a start maps nothing), in a session and process group of its own
// whose number is its pid and without a controlling terminal, inside a
// control group of its own where the host allows it (see run_groups.h),
// switches to another account first when asked, gets /dev/null as
// standard input, descriptors 0-2 only, default signal dispositions, an
// empty signal mask and the open-files limit the service started with
// (see core/open_files.h). A reaper of orphans never takes it (see
// orphans.h). Both output pipes are read at the same time until both close
// and the shell has exited, within the time limit, whether or not the
// shell exits first: processes it leaves running can still write.
// At the end of the run, however it ends, every process it started is
// killed: the whole control group, or without one the shell's process
// group (a process that left the group then escapes, and may keep the
// pipes open after a time-out, so they are drained for a bounded time and
// closed, and a call never hangs). The shell is reaped only when the
// ChildProcess goes, so that until then its pid names its group and
// nothing else.
//
// Internal to the execution engine (the process run is its one caller in
// the service): a start that fails answers the reason, which the run
// reports as its failure; collect() throws only
// std::system_error, which the run's guarded body reports the same way.
//
// Thread-safe: every call works on its own child and descriptors.

#ifndef KORVANE_EXECUTOR_CHILD_PROCESS_H_
#define KORVANE_EXECUTOR_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/piece_buffer.h"
#include "core/result.h"
#include "executor/answer_memory.h"
#include "executor/run_groups.h"

namespace korvane {

// The identity a child switches to before the shell starts.
struct ChildAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, primary included
};

// Looks an account up by name (never as a numeric id). Fails with the
// reason.
Result<ChildAccount> lookup_account(const std::string& name);

// The service's own environment as "NAME=value" entries, less the
// service's secret settings, which no child may see, and less variables
// whose names are reserved for a command's values.
std::vector<std::string> service_environment();

struct ChildOutcome {
  bool timed_out = false;
  // Exit code, or the negative signal number when a signal ended it.
  // nullopt after a time-out.
  std::optional<int> returncode;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The two streams together passed kRunMemoryLimit: the shell was killed
  // and the bytes past the limit were dropped.
  bool over_limit = false;
  // The shell's exit status could not be collected (something else reaped
  // it): returncode stays nullopt and the run has failed.
  bool status_lost = false;
  // The run's share of answer memory found no room in time: the shell
  // was killed like past the limit.
  bool no_room = false;
};

class ChildProcess {
 public:
  // Starts /bin/sh -c `command` with `env` ("NAME=value" entries; null:
  // service_environment()) and `variables` ("NAME=value", names not in
  // `env`) on top. On failure (spawn refused, account switch refused, its
  // control group cannot be made where runs get groups) answers the reason;
  // no child is left behind.
  static Result<ChildProcess> start(
      const std::string& command, const std::vector<std::string>* env,
      const std::optional<ChildAccount>& account,
      const std::vector<std::string>& variables = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Ends every process of a child that was never collected; reaps the
  // shell.
  ~ChildProcess();

  // The shell's pid, also the number of its session and process group.
  pid_t pid() const { return pid_; }
  // The folder of its control group (borrowed, open as long as the
  // ChildProcess), or -1 when it has none.
  int group_fd() const { return group_.dir_fd(); }

  // Reads both streams until they close and the shell has exited. When
  // `limit` (counted from this call; any length, one the clock cannot hold
  // means none) passes first, the outcome is a time-out: every process of
  // the run is killed with SIGKILL, and the pipes are drained for at most
  // `drain` more before they are closed. Either way, every process the run
  // left is killed before it returns (see RunGroup::end()). Each read is
  // taken from `memory` (when not null) before it is kept, waiting for
  // room no later than the deadline; the streams are kept in pieces while
  // they grow, so that no growing copy is held twice. Call once.
  // Throws std::system_error when the pipes cannot be polled.
  ChildOutcome collect(
      std::chrono::duration<double> limit,
      std::chrono::milliseconds drain = std::chrono::seconds(2),
      AnswerMemory::Lease* memory = nullptr);

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd, int pid_fd, RunGroup group);
  // Kills every process of the run; `finally` also waits until the
  // control group is empty and removes it, once.
  void end_processes(bool finally);
  // Notes the shell's exit and its wait status without reaping it.
  bool reap(bool block, int* status);
  // Waits up to `wait` for the shell to exit without reading its pipes;
  // reaps it when it has.
  void await_quick_exit(std::chrono::milliseconds wait, int* status);
  // Both pipes closed and the shell reaped.
  bool finished() const;
  // Waits until `until` at most for output or the shell's exit, reads
  // what is there and reaps the shell once it has exited.
  void pump(std::chrono::steady_clock::time_point until, ChildOutcome* outcome,
            int* status);
  // Appends what `fd` holds to `sink`; closes `fd` at its end or on a
  // read error.
  void read_pipe(int& fd, bool hung_up, PieceBuffer& sink,
                 ChildOutcome* outcome);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;      // readable once the child has exited
  bool exited_ = false;  // its exit was seen (it may still be a zombie)
  bool reaped_ = false;
  bool status_lost_ = false;  // exited, but its status was never seen
  bool ended_ = false;        // end_processes(true) has run
  RunGroup group_;
  // For collect(): the streams, the share they are taken from and the
  // run's deadline.
  PieceBuffer out_;
  PieceBuffer err_;
  AnswerMemory::Lease* memory_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_CHILD_PROCESS_H_
