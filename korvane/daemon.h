// Daemon mode and the PID file.
//
// daemonize and write_pid run on the main thread during start-up, before
// any other thread exists (daemonize) or before the server starts
// (write_pid); report_ready may run on any thread. Nothing else here is
// thread-safe.

#ifndef KORVANE_KORVANE_DAEMON_H_
#define KORVANE_KORVANE_DAEMON_H_

#include <optional>
#include <string>

namespace korvane {

// Opens the null device on each of the descriptors 0, 1 and 2 that is
// closed, so that no file opened later (a log) takes one of their numbers
// and is then lost when detaching points them elsewhere. Call first thing
// in main. Never throws.
void ensure_standard_descriptors() noexcept;

// Detaches by the double fork: fork, setsid in the child, fork again; the
// grandchild carries on as the service (the working directory and umask
// stay as they were), with standard input and output on /dev/null and
// standard error on a pipe to the invoking process. That process waits:
// it copies what the service writes on standard error to its own, and
// ends with 0 once the service calls report_ready(), or with 1 when the
// service ends (or closes the pipe) without it, so that a start that
// fails after detaching still fails where it was started. Standard output
// and error are flushed before each fork.
//
// Answers nullopt in the grandchild and, in every process that must end
// now, the status to end with: the invoking process's outcome as above, 0
// in the first child, 1 after a failed fork or pipe (its line "ERROR:
// daemon fork #1 failed: " or "#2", or "ERROR: daemon detach failed: ",
// and the error text is written to standard error first).
std::optional<int> daemonize();

// In the detached process, once it serves: tells the waiting invoking
// process to end with 0 and points standard error at /dev/null. Does
// nothing outside a detached process or after the first call. Never
// throws; safe on any thread.
void report_ready() noexcept;

// Writes the decimal id of this process, without a line end, to `path`,
// unless the file names another process that is still alive (a process
// that kill(pid, 0) reaches or may not signal, and not a zombie). Its
// folder is trusted as log folders are: no symbolic link anywhere on the
// path, every folder owned by root or the service's account and writable
// by neither group nor others (a sticky folder on the way, or as the
// file's own folder, is accepted); the folder is not made. The file is
// opened without following a link, must be a regular file owned by root
// or the service's account, and ends as the service's own, mode 0644 with
// one name: any other (mode 0666, say) is replaced by a new file, never
// written in place. Reading, checking and writing happen under the file's
// exclusive lock, which remove_pid takes too, so two starts cannot both
// win and a start never writes into a file that an exiting instance is
// removing. A file that names no live process (a dead id, this process's
// own id, anything but digits) is taken over.
//
// Answers nullopt on success; otherwise the text the caller prints after
// "ERROR: " before it ends with status 1: "already running (pid <N>): the
// PID file <path> names a live process", or "cannot write PID file
// <path>: <reason>" where the reason is "is a symbolic link", "is not a
// regular file" (FIFO, socket, device; never opened when seen first), "is
// owned by another account than root or the service's own", "locked by
// another process" (held for more than 10 s), a folder on the way and
// why it is not trusted ("'/run/x' is a symbolic link") or the system's
// error text.
std::optional<std::string> write_pid(const std::string& path);

// Removes the PID file at `path` when it is still the very file
// write_pid wrote there (same device and inode) and holds this process's
// id (a file that another instance wrote since is left alone), under the
// file's lock (waiting up to 2 s for it; else the file stays), reached as
// write_pid reaches it. Never fails: every problem is ignored.
void remove_pid(const std::string& path) noexcept;

// Registers remove_pid(path) to run at ordinary process exit (std::exit or
// a return from main), once, in this process only: a forked child that
// exits does not remove it. A later call replaces the path.
void remove_pid_at_exit(const std::string& path);

// Runs the registered removal now (for an exit that skips the exit hooks).
void run_pid_exit_hook() noexcept;

}  // namespace korvane

#endif  // KORVANE_KORVANE_DAEMON_H_
