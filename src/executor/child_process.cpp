#include "executor/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "config/settings.h"
#include "core/beneath.h"
#include "core/deadline.h"
#include "core/open_files.h"
#include "core/util.h"
#include "executor/execution_result.h"
#include "executor/orphans.h"
#include "logger/logger.h"
#include "template/template.h"

extern char** environ;

namespace korvane {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Whether `entry` starts with `prefix` (not empty); the first byte is
// compared inline, as most entries differ there.
bool starts_with(const char* entry, std::string_view prefix) {
  return entry[0] == prefix[0] &&
         std::strncmp(entry, prefix.data(), prefix.size()) == 0;
}

// Secrets, and variables of the names that carry a command's values: an
// inherited one must never stand in for a value.
bool is_withheld(const char* entry,
                 const std::array<std::string, SECRET_KEYS.size()>& secrets) {
  for (const std::string& prefix : secrets) {
    if (starts_with(entry, prefix)) return true;
  }
  return starts_with(entry, tmpl::kValueVariablePrefix);
}

// The service's environment without what is withheld, pointing into
// environ (nothing is copied), with room for `spare` more entries.
std::vector<char*> service_envp(std::size_t spare = 0) {
  std::size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++count;
  std::vector<char*> out;
  out.reserve(count + spare + 1);
  const auto& secrets = secret_env_prefixes();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!is_withheld(*e, secrets)) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

std::vector<char*> to_argv(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the clone child needs; lives on the parent's stack, which the
// child shares until it execs or exits.
struct CloneArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;
  const ChildAccount* account;
  bool same_account;
  const rlimit* files_limit = nullptr;  // set in the child when not null
  int null_fd = -1;                     // becomes standard input
  int procs_fd = -1;  // the run group's cgroup.procs, when the child joins
                      // it itself
  int error = 0;      // set by the child when it fails before exec
};

struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// Runs in the child, sharing the parent's memory: raw system calls only.
__attribute__((no_sanitize("address", "undefined"))) int clone_child(
    void* raw) {
  auto* args = static_cast<CloneArgs*>(raw);
  KernelSigaction dfl{};
  dfl.handler = nullptr;  // SIG_DFL
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  uint64_t empty = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, 8);
  // A session and group of its own without a terminal, so that nothing
  // it starts can reach the service's terminal and the group can be ended
  // with it.
  if (syscall(SYS_setsid) < 0) {
    args->error = errno;
    syscall(SYS_exit, 127);
  }
  if (args->procs_fd >= 0 && syscall(SYS_write, args->procs_fd, "0", 1) != 1) {
    args->error = errno;
    syscall(SYS_exit, 127);
  }
  if (syscall(SYS_dup2, args->null_fd, 0) < 0 ||
      syscall(SYS_dup2, args->out_fd, 1) < 0 ||
      syscall(SYS_dup2, args->err_fd, 2) < 0) {
    args->error = errno;
    syscall(SYS_exit, 127);
  }
  syscall(SYS_close_range, 3, ~0U, 0);
  // The limit the service started with, not the one it raised for itself;
  // a refusal leaves the raised one.
  if (args->files_limit != nullptr) {
    syscall(SYS_setrlimit, RLIMIT_NOFILE, args->files_limit);
  }
  if (args->account != nullptr) {
    const ChildAccount& acc = *args->account;
    if (syscall(SYS_setgroups, acc.groups.size(), acc.groups.data()) != 0 &&
        !args->same_account) {
      args->error = errno;
      syscall(SYS_exit, 127);
    }
    if (syscall(SYS_setgid, acc.gid) != 0 ||
        syscall(SYS_setuid, acc.uid) != 0) {
      args->error = errno;
      syscall(SYS_exit, 127);
    }
  }
  syscall(SYS_execve, args->path, args->argv, args->envp);
  args->error = errno;
  syscall(SYS_exit, 127);
  return 127;
}

// The stack a clone child runs on while its parent thread waits for the
// exec: one per thread, made on first use and kept. Mapping and unmapping
// one per start would cost a TLB shootdown across every CPU that runs a
// thread of the service, on each request.
constexpr size_t kStackSize = 64 * 1024;
char* child_stack() {
  thread_local std::unique_ptr<char[]> stack(new char[kStackSize]);
  return stack.get();
}

// Standard input of every child: opened once, kept open.
int null_fd(std::string* error) {
  static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  static const int open_error = errno;
  if (fd < 0) *error = "/dev/null: " + errno_text(open_error);
  return fd;
}

#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif

struct Clone3Args {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
  uint64_t set_tid;
  uint64_t set_tid_size;
  uint64_t cgroup;
};

// clone3(): the child runs fn(arg) on the stack `cl` names and exits with
// what it answers; the parent gets the pid or -errno. Without a way to
// start the child on its own stack here, -ENOSYS.
__attribute__((no_sanitize("address", "undefined"))) long clone3_run(
    Clone3Args* cl, int (*fn)(void*), void* arg) {
#if defined(__x86_64__)
  register long ret asm("rax") = SYS_clone3;
  register void* child_fn asm("r12") = reinterpret_cast<void*>(fn);
  register void* child_arg asm("r13") = arg;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exit_nr], %%eax\n\t"
      "syscall\n\t"
      "hlt\n"
      "1:"
      : "+r"(ret)
      : "D"(cl), "S"(sizeof *cl), "r"(child_fn),
        "r"(child_arg), [exit_nr] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return ret;
#else
  (void)cl;
  (void)fn;
  (void)arg;
  return -ENOSYS;
#endif
}

// Set once clone3() with CLONE_INTO_CGROUP was refused (an older kernel, a
// seccomp filter): children then move into their group themselves.
std::atomic<bool> clone3_refused{false};

// Starts the child straight into the group whose folder is `group_fd`;
// answers the pid or -errno.
long clone_into_group(CloneArgs* args, int group_fd, int* pid_fd) {
  Clone3Args cl{};
  cl.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_INTO_CGROUP;
  cl.exit_signal = SIGCHLD;
  cl.pidfd = reinterpret_cast<uintptr_t>(pid_fd);
  cl.stack = reinterpret_cast<uintptr_t>(child_stack());
  cl.stack_size = kStackSize;
  cl.cgroup = static_cast<uint64_t>(group_fd);
  return clone3_run(&cl, clone_child, args);
}

// The same through clone(); answers the pid or -errno.
long clone_plain(CloneArgs* args, int* pid_fd) {
  char* stack_top = child_stack() + kStackSize;
  constexpr int kFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  pid_t pid = clone(clone_child, stack_top, kFlags | CLONE_PIDFD, args, pid_fd,
                    nullptr, nullptr);
  if (pid < 0 && errno == EINVAL) {
    *pid_fd = -1;
    pid = clone(clone_child, stack_top, kFlags, args);
  }
  return pid < 0 ? -errno : pid;
}

// Starts the child with `args->account` (null: the service's own), in the
// group whose folder is `group_fd` when that is not -1, and waits until it
// has exec'd or failed. `*pid_fd` receives a pid descriptor made with the
// child, or -1 where the kernel makes none.
pid_t spawn_child(CloneArgs* args, int group_fd, int* pid_fd,
                  std::string* error) {
  *pid_fd = -1;
  beneath::UniqueFd procs;
  if (group_fd >= 0 && clone3_refused.load(std::memory_order_relaxed)) {
    procs.reset(::openat(group_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC));
    if (!procs.valid()) {
      *error = "cgroup.procs: " + errno_text(errno);
      return -1;
    }
    args->procs_fd = procs.get();
  }
  // No handler of the service may run in the child, which shares its
  // memory until the exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  long pid;
  if (group_fd >= 0 && args->procs_fd < 0) {
    pid = clone_into_group(args, group_fd, pid_fd);
    if (pid == -ENOSYS || pid == -EINVAL || pid == -E2BIG || pid == -EPERM) {
      clone3_refused = true;
      *pid_fd = -1;
      procs.reset(::openat(group_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC));
      args->procs_fd = procs.get();
      pid = procs.valid() ? clone_plain(args, pid_fd) : -errno;
    }
  } else {
    pid = clone_plain(args, pid_fd);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    *error = errno_text(static_cast<int>(-pid));
    return -1;
  }
  if (args->error != 0) {
    close_fd(*pid_fd);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
    *error = errno_text(args->error);
    return -1;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

Result<ChildAccount> lookup_account(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return Error{rc != 0 ? errno_text(rc)
                         : "getpwnam(): name not found: '" + name + "'"};
  }
  ChildAccount account{pw.pw_uid, pw.pw_gid, {}};
  int count = 32;
  account.groups.resize(count);
  while (getgrouplist(name.c_str(), pw.pw_gid, account.groups.data(), &count) <
         0) {
    account.groups.resize(count + 32);
    count = static_cast<int>(account.groups.size());
  }
  account.groups.resize(count);
  return account;
}

std::vector<std::string> service_environment() {
  const std::vector<char*> entries = service_envp();
  return std::vector<std::string>(entries.begin(), entries.end() - 1);
}

Result<ChildProcess> ChildProcess::start(
    const std::string& command, const std::vector<std::string>* env,
    const std::optional<ChildAccount>& account,
    const std::vector<std::string>& variables) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error{errno_text(errno)};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    Error error{errno_text(errno)};
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return error;
  }
  const std::vector<std::string> argv_items = {"/bin/sh", "-c", command};
  std::vector<char*> argv = to_argv(argv_items);
  std::vector<char*> envp =
      env ? to_argv(*env) : service_envp(variables.size());
  envp.pop_back();
  for (const std::string& v : variables) {
    envp.push_back(const_cast<char*>(v.c_str()));
  }
  envp.push_back(nullptr);
  CloneArgs args{"/bin/sh",   argv.data(), envp.data(), out_pipe[1],
                 err_pipe[1], nullptr,     false};
  args.files_limit = child_open_files_limit();
  if (account) {
    args.account = &*account;
    args.same_account = account->uid == geteuid() && account->gid == getegid();
  }
  std::string error;
  args.null_fd = null_fd(&error);
  Result<RunGroup> group = RunGroup::make();
  // Groups work here, yet not this one: without it, what the run starts
  // could outlive it, so it does not start.
  if (!group) {
    error = "the run's control group cannot be made: " + group.error().message;
  }
  int pid_fd = -1;
  pid_t pid = -1;
  if (args.null_fd >= 0 && group) {
    ShellStart shell;
    pid = spawn_child(&args, group.value().dir_fd(), &pid_fd, &error);
    shell.started(pid);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Error{std::move(error)};
  }
  if (pid_fd < 0) pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  group.value().allow_reuse();
  return ChildProcess(pid, out_pipe[0], err_pipe[0], pid_fd,
                      std::move(group).value());
}

ChildProcess::ChildProcess(pid_t pid, int out_fd, int err_fd, int pid_fd,
                           RunGroup group)
    : pid_(pid),
      out_fd_(out_fd),
      err_fd_(err_fd),
      pid_fd_(pid_fd),
      group_(std::move(group)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      pid_fd_(other.pid_fd_),
      exited_(other.exited_),
      reaped_(other.reaped_),
      status_lost_(other.status_lost_),
      ended_(other.ended_),
      group_(std::move(other.group_)) {
  other.pid_ = -1;
  other.out_fd_ = other.err_fd_ = other.pid_fd_ = -1;
  other.exited_ = other.reaped_ = other.ended_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    end_processes(true);
    int status;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    shell_reaped(pid_);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
}

void ChildProcess::end_processes(bool finally) {
  if (ended_) return;
  if (group_.dir_fd() >= 0) {
    if (finally) {
      group_.end();
    } else {
      kill_run_group(group_.dir_fd());
    }
  } else if (!reaped_) {
    // The shell is not reaped yet: its number still names its group.
    ::kill(-pid_, SIGKILL);
  }
  ended_ = finally;
}

bool ChildProcess::reap(bool block, int* status) {
  if (exited_) return true;
  // The shell stays a zombie until the destructor reaps it: its number
  // then still names its process group, which kill(-pid) may reach.
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info,
               WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == ECHILD) {
    // Reaped by someone else (the kernel, when SIGCHLD is ignored): the
    // status is gone, and reading it as 0 would report a success.
    exited_ = reaped_ = status_lost_ = true;
    close_fd(pid_fd_);
    return true;
  }
  if (r != 0 || info.si_pid != pid_) {
    return false;
  }
  exited_ = true;
  if (info.si_code == CLD_EXITED) {
    *status = (info.si_status & 0xff) << 8;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    *status = info.si_status & 0x7f;
  }
  close_fd(pid_fd_);
  return true;
}

// Most commands end within a few milliseconds with less output than a pipe
// holds. Waiting for the exit alone wakes the service once, where waiting
// on the pipes too wakes it at the first output and again at the exit;
// a command still running after this long is then collected as it goes.
// Where a shell alone takes milliseconds to start, a shorter wait would
// end before most commands do and cost two more wake-ups per run; a
// command that fills a pipe sooner waits for the rest of it once.
constexpr std::chrono::milliseconds kQuickExit{10};

void ChildProcess::await_quick_exit(std::chrono::milliseconds wait,
                                    int* status) {
  if (pid_fd_ < 0 || exited_ || wait.count() <= 0) return;
  pollfd exit_fd = {pid_fd_, POLLIN, 0};
  if (::poll(&exit_fd, 1, static_cast<int>(wait.count())) == 1) {
    reap(false, status);
  }
}

bool ChildProcess::finished() const {
  return out_fd_ < 0 && err_fd_ < 0 && exited_;
}

void ChildProcess::read_pipe(int& fd, bool hung_up, PieceBuffer& sink,
                             ChildOutcome* outcome) {
  char buf[65536];
  ssize_t got;
  // After a hang-up no writer is left: read to the end without waiting
  // for readiness again.
  do {
    got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    const size_t bytes = static_cast<size_t>(got);
    if (out_.size() + err_.size() + bytes > kRunMemoryLimit) {
      outcome->over_limit = true;  // dropped; collect() stops the shell
    } else if (memory_ != nullptr && !memory_->take(bytes, deadline_)) {
      // Dropped: past the deadline this is a time-out, else no room.
      if (SteadyClock::now() < deadline_) {
        outcome->no_room = true;
        return;
      }
    } else {
      sink.append(buf, bytes);
    }
  } while (hung_up);
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

void ChildProcess::pump(SteadyClock::time_point until, ChildOutcome* outcome,
                        int* status) {
  pollfd fds[3];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (!exited_ && pid_fd_ >= 0) fds[n++] = {pid_fd_, POLLIN, 0};
  int wait_ms = poll_timeout_ms(until);
  // Without a pid descriptor, look at the child every 50 ms.
  if (!exited_ && pid_fd_ < 0) wait_ms = std::min(wait_ms, 50);
  const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
  if (ready < 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  bool exit_shown = false;
  for (int i = 0; i < n && ready > 0; ++i) {
    if (fds[i].fd == pid_fd_) exit_shown = fds[i].revents != 0;
    if (fds[i].revents == 0 || fds[i].fd == pid_fd_) continue;
    const bool hung_up = (fds[i].revents & POLLHUP) != 0;
    if (fds[i].fd == out_fd_) {
      read_pipe(out_fd_, hung_up, out_, outcome);
    } else {
      read_pipe(err_fd_, hung_up, err_, outcome);
    }
  }
  // A pid descriptor shows the exit; the next poll returns at once for
  // one that came after this one.
  if (!exited_ && (pid_fd_ < 0 || exit_shown)) reap(false, status);
}

ChildOutcome ChildProcess::collect(std::chrono::duration<double> limit,
                                   std::chrono::milliseconds drain,
                                   AnswerMemory::Lease* memory) {
  ChildOutcome outcome;
  int status = 0;
  const SteadyClock::time_point deadline = deadline_after(limit);
  memory_ = memory;
  deadline_ = deadline;
  await_quick_exit(
      limit < kQuickExit
          ? std::chrono::duration_cast<std::chrono::milliseconds>(limit)
          : kQuickExit,
      &status);
  // The shell's exit alone ends nothing: whatever it left running may
  // still write to the pipes, and the run lasts until they close.
  while (!finished() && !outcome.over_limit && !outcome.no_room &&
         SteadyClock::now() < deadline) {
    pump(deadline, &outcome, &status);
  }
  if (!finished()) {
    // Past the memory bound the run has failed already; it is not a
    // time-out, but the shell is stopped and the pipes drained alike.
    outcome.timed_out = !outcome.over_limit && !outcome.no_room;
    // Everything the run started, also when the shell itself has ended.
    // Without a control group, a process that left the shell's group may
    // still hold the pipes open, so they are read for a bounded time more
    // and then closed, and the call never hangs.
    end_processes(false);
    reap(true, &status);
    deadline_ = SteadyClock::now();  // what is drained waits for no room
    const SteadyClock::time_point drain_until = deadline_after(drain);
    while (!finished() && SteadyClock::now() < drain_until) {
      pump(drain_until, &outcome, &status);
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  // Nothing the run started outlives it.
  end_processes(true);
  outcome.stdout_bytes = out_.join();
  outcome.stderr_bytes = err_.join();
  memory_ = nullptr;
  outcome.status_lost = status_lost_ && !outcome.timed_out;
  if (!outcome.timed_out && !status_lost_) {
    if (WIFEXITED(status)) {
      outcome.returncode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      outcome.returncode = -WTERMSIG(status);
    }
  }
  return outcome;
}

}  // namespace korvane
