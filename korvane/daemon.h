// Daemon mode and the PID file.
//
// daemonize and write_pid run on the main thread during start-up, before
// any other thread exists (daemonize) or before the server starts
// (write_pid). Nothing here is thread-safe.

#ifndef KORVANE_KORVANE_DAEMON_H_
#define KORVANE_KORVANE_DAEMON_H_

#include <optional>
#include <string>

namespace korvane {

// Detaches by the double fork: fork, setsid in the child, fork again; the
// grandchild points its standard streams at /dev/null and carries on.
// Standard output and error are flushed before each fork, so nothing
// buffered is written twice. Answers nullopt in the grandchild (the
// working directory and umask stay as they were) and, in every process
// that must end now, the status to end with: 0 in the two processes left
// behind, 1 after a failed fork (its line "ERROR: daemon fork #1 failed: "
// or "#2" and the error text is written to standard error first), 1 after
// the null device cannot be put in place (reported the same way).
std::optional<int> daemonize();

// Writes the decimal id of this process, without a line end, to `path`.
// The file is opened without following a symbolic link, created with mode
// 0644 (less the umask) and must be a regular file; an existing one is
// truncated. The folder is not made. On failure answers the text
// "cannot write PID file <path>: <reason>" (the caller prints it after
// "ERROR: " and ends with status 1); the reason is "is a symbolic link",
// "is not a regular file" (FIFO, socket, device; never opened when seen
// first) or the system's error text. nullopt on success.
std::optional<std::string> write_pid(const std::string& path);

// Removes the PID file at `path` when it still holds exactly this
// process's id (a file that another instance wrote since is left alone).
// Never fails: every problem is ignored.
void remove_pid(const std::string& path) noexcept;

// Registers remove_pid(path) to run at ordinary process exit (std::exit or
// a return from main), once, in this process only: a forked child that
// exits does not remove it. A later call replaces the path.
void remove_pid_at_exit(const std::string& path);

// Runs the registered removal now (for an exit that skips the exit hooks).
void run_pid_exit_hook() noexcept;

}  // namespace korvane

#endif  // KORVANE_KORVANE_DAEMON_H_
