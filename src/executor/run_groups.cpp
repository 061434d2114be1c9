#include "executor/run_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/deadline.h"
#include "core/mutex.h"
#include "core/util.h"
#include "executor/ended_groups.h"
#include "logger/logger.h"

namespace korvane {
namespace {

using beneath::UniqueFd;

// Mount fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The service's own group in the unified hierarchy, as /proc/self/cgroup
// names it ("0::/path").
std::optional<std::string> own_group_path() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

// The folder of `group` below the first cgroup2 mount that shows it.
std::optional<std::string> group_folder(const std::string& group) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, device, root, point;
    head >> id >> parent >> device >> root >> point;
    root = unescape_mount_field(root);
    point = unescape_mount_field(point);
    if (root == "/") return group == "/" ? point : point + group;
    if (group == root) return point;
    if (group.rfind(root + "/", 0) == 0)
      return point + group.substr(root.size());
  }
  return std::nullopt;
}

// A group kept, empty, for a later run.
struct Kept {
  int dir_fd;
  int events_fd;
  std::array<char, RunGroup::kNameSize> name;
};

// At most this many groups are kept: more than runs usually overlap.
constexpr size_t kMaxKept = 32;

// Where runs' groups are made, found once.
struct Groups {
  UniqueFd parent;
  std::string folder;
  std::string reason;    // why runs get no groups; empty when they do
  std::string prefix;    // "korvane-<pid>-<token>-"
  pid_t prefix_pid = 0;  // the <pid> of prefix
  std::atomic<unsigned long> next{1};
  Mutex mu;
  // Groups to remove again.
  std::vector<std::string> leftovers GUARDED_BY(mu);
  std::atomic<bool> any_leftovers{false};
  Mutex kept_mu;
  std::vector<Kept> kept GUARDED_BY(kept_mu);
  // The service is exiting: nothing more is kept.
  bool closed GUARDED_BY(kept_mu) = false;
  Mutex killed_mu;
  // Groups that received cgroup.kill, by inode, until they are removed.
  std::vector<ino_t> killed GUARDED_BY(killed_mu);
  // A kill could not be noted: no group is kept from then on.
  std::atomic<bool> no_reuse{false};
};

// The start of every group name of this start of the service: its pid
// alone is not unique, as two services that are each the first process of
// their own PID namespace share it, so a random token follows.
std::string name_prefix() {
  uint64_t token = 0;
  if (::getrandom(&token, sizeof token, 0) != sizeof token) {
    token = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(token));
  return "korvane-" + std::to_string(::getpid()) + "-" + hex + "-";
}

// A name no other run, nor another service in the same group, uses.
void group_name(Groups& g, char (&name)[RunGroup::kNameSize]) {
  const unsigned long n = g.next.fetch_add(1, std::memory_order_relaxed);
  char* end = name + sizeof name - 1;
  char* at = std::copy(g.prefix.begin(), g.prefix.end(), name);
  at = std::to_chars(at, end, n).ptr;
  *at = '\0';
}

// Makes and removes one group, and looks for cgroup.kill in it.
std::string probe(Groups& g) {
  char name[RunGroup::kNameSize];
  group_name(g, name);
  if (::mkdirat(g.parent.get(), name, 0700) != 0) {
    return "cannot make a group in " + g.folder + ": " + errno_text(errno);
  }
  std::string reason;
  const UniqueFd dir(
      ::openat(g.parent.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() ||
      ::faccessat(dir.get(), "cgroup.kill", W_OK, AT_EACCESS) != 0) {
    reason = "the kernel offers no cgroup.kill";
  } else if (::faccessat(dir.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0 ||
             ::faccessat(g.parent.get(), "cgroup.procs", W_OK, AT_EACCESS) !=
                 0) {
    // Moving a process between two groups takes both.
    reason = "the service may not move processes into a group in " + g.folder;
  }
  ::unlinkat(g.parent.get(), name, AT_REMOVEDIR);
  return reason;
}

Groups* find_groups() {
  auto* g = new Groups();
  g->prefix = name_prefix();
  g->prefix_pid = ::getpid();
  const std::optional<std::string> own = own_group_path();
  const std::optional<std::string> folder =
      own ? group_folder(*own) : std::nullopt;
  if (!own) {
    g->reason = "the service is in no cgroup v2 group";
  } else if (!folder) {
    g->reason = "no cgroup2 mount shows the service's group " + *own;
  } else {
    g->folder = *folder;
    g->parent.reset(
        ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!g->parent.valid()) {
      g->reason = *folder + ": " + errno_text(errno);
    } else {
      g->reason = probe(*g);
    }
  }
  if (!g->reason.empty()) g->parent.reset();
  return g;
}

void remove_kept_at_exit() { remove_kept_run_groups(false); }

Groups& groups() {
  static Groups* g = [] {
    Groups* found = find_groups();
    // Kept groups would outlive a process that never removes them.
    if (found->parent.valid()) std::atexit(remove_kept_at_exit);
    return found;
  }();  // lives until exit
  return *g;
}

// Answers once the group holds no live process, or false when `limit`
// passed first.
bool await_empty(int dir_fd, std::chrono::milliseconds limit) {
  const UniqueFd events(
      ::openat(dir_fd, "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!events.valid()) return false;
  const SteadyClock::time_point until = deadline_after(limit);
  while (true) {
    char buf[256];
    const ssize_t got = ::pread(events.get(), buf, sizeof buf - 1, 0);
    if (got <= 0) return false;
    buf[got] = '\0';
    if (std::strstr(buf, "populated 0") != nullptr) return true;
    const int wait_ms = poll_timeout_ms(until);
    if (wait_ms <= 0) return false;
    // A change of the file raises POLLPRI; look again now and then anyway.
    pollfd p = {events.get(), POLLPRI, 0};
    ::poll(&p, 1, std::min(wait_ms, 50));
  }
}

// Whether the group whose cgroup.events is `events_fd` holds no live
// process and is not frozen.
bool emptied(int events_fd) {
  char buf[256];
  const ssize_t got = ::pread(events_fd, buf, sizeof buf - 1, 0);
  if (got <= 0) return false;
  buf[got] = '\0';
  return std::strstr(buf, "populated 0\n") != nullptr &&
         std::strstr(buf, "frozen 0\n") != nullptr;
}

bool was_killed(Groups& g, ino_t inode) {
  MutexLock lock(g.killed_mu);
  return std::find(g.killed.begin(), g.killed.end(), inode) != g.killed.end();
}

void forget_killed(Groups& g, int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return;
  MutexLock lock(g.killed_mu);
  std::erase(g.killed, st.st_ino);
}

// Whether a group that end() found emptied by itself may be offered to
// another run: never killed, no group of its own inside (its folder links
// only itself and its parent). Whether it is still empty and not frozen
// is asked when a run takes it (make()), which is when it matters.
bool reusable(Groups& g, int dir_fd) {
  struct stat st;
  return !g.no_reuse.load() && ::fstat(dir_fd, &st) == 0 && st.st_nlink == 2 &&
         !was_killed(g, st.st_ino);
}

void remove_leftovers(Groups& g) {
  MutexLock lock(g.mu);
  std::vector<std::string> kept;
  for (const std::string& name : g.leftovers) {
    const UniqueFd dir(::openat(g.parent.get(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) kill_run_group(dir.get());
    if (::unlinkat(g.parent.get(), name.c_str(), AT_REMOVEDIR) == 0) {
      if (dir.valid()) forget_killed(g, dir.get());
    } else if (errno == EBUSY) {
      kept.push_back(name);
    }
  }
  g.leftovers.swap(kept);
  g.any_leftovers = !g.leftovers.empty();
}

}  // namespace

RunGroup::~RunGroup() { release(); }

RunGroup::RunGroup(RunGroup&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      events_fd_(std::exchange(other.events_fd_, -1)),
      ended_(std::exchange(other.ended_, true)),
      reuse_(std::exchange(other.reuse_, false)),
      kept_(std::exchange(other.kept_, false)) {
  std::memcpy(name_, other.name_, sizeof name_);
}

RunGroup& RunGroup::operator=(RunGroup&& other) noexcept {
  if (this != &other) {
    release();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    events_fd_ = std::exchange(other.events_fd_, -1);
    ended_ = std::exchange(other.ended_, true);
    reuse_ = std::exchange(other.reuse_, false);
    kept_ = std::exchange(other.kept_, false);
    std::memcpy(name_, other.name_, sizeof name_);
  }
  return *this;
}

Result<RunGroup> RunGroup::make() {
  Groups& g = groups();
  if (!g.parent.valid()) return RunGroup();
  if (g.any_leftovers.load(std::memory_order_relaxed)) remove_leftovers(g);
  RunGroup group;
  std::optional<Kept> reused;
  {
    MutexLock lock(g.kept_mu);
    if (!g.kept.empty()) {
      reused = g.kept.back();
      g.kept.pop_back();
    }
  }
  if (reused) {
    group.dir_fd_ = reused->dir_fd;
    group.events_fd_ = reused->events_fd;
    std::memcpy(group.name_, reused->name.data(), sizeof group.name_);
    group.ended_ = false;
    // Something moved in while it was kept: it is removed like any
    // group that held processes at its end, and a new one made.
    if (emptied(group.events_fd_)) return group;
    group = RunGroup();
  }
  group_name(g, group.name_);
  if (::mkdirat(g.parent.get(), group.name_, 0700) != 0) {
    return Error{"control group " + std::string(group.name_) + ": " +
                 errno_text(errno)};
  }
  group.dir_fd_ =
      ::openat(g.parent.get(), group.name_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (group.dir_fd_ < 0) {
    Error error{"control group " + std::string(group.name_) + ": " +
                errno_text(errno)};
    ::unlinkat(g.parent.get(), group.name_, AT_REMOVEDIR);
    return error;
  }
  group.ended_ = false;
  group.events_fd_ =
      ::openat(group.dir_fd_, "cgroup.events", O_RDONLY | O_CLOEXEC);
  return group;
}

void RunGroup::end(std::chrono::milliseconds limit) {
  if (ended_) return;
  ended_ = true;
  // Most runs leave nothing behind: the group is kept for another run.
  if (reuse_ && events_fd_ >= 0 && emptied(events_fd_)) {
    kept_ = true;
    return;
  }
  remove(limit);
}

void RunGroup::remove(std::chrono::milliseconds limit) {
  Groups& g = groups();
  // An empty group is simply removed.
  if (::unlinkat(g.parent.get(), name_, AT_REMOVEDIR) == 0 || errno != EBUSY) {
    forget_killed(g, dir_fd_);
    return;
  }
  kill_run_group(dir_fd_);
  if (await_empty(dir_fd_, limit) &&
      ::unlinkat(g.parent.get(), name_, AT_REMOVEDIR) == 0) {
    forget_killed(g, dir_fd_);
    return;
  }
  logger::warning("A run's control group still holds processes after " +
                  std::to_string(limit.count()) +
                  " ms; it is removed later: " + g.folder + "/" + name_);
  MutexLock lock(g.mu);
  g.leftovers.emplace_back(name_);
  g.any_leftovers = true;
}

void RunGroup::release() noexcept {
  end();
  if (kept_) {
    kept_ = false;
    Groups& g = groups();
    bool offered = false;
    if (reusable(g, dir_fd_)) {
      MutexLock lock(g.kept_mu);
      if (!g.closed && g.kept.size() < kMaxKept) {
        Kept kept{dir_fd_, events_fd_, {}};
        std::memcpy(kept.name.data(), name_, sizeof name_);
        try {
          g.kept.reserve(kMaxKept);  // once: no later push allocates
          g.kept.push_back(kept);
          dir_fd_ = events_fd_ = -1;
          offered = true;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (!offered) remove(std::chrono::seconds(2));
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (events_fd_ >= 0) ::close(events_fd_);
  dir_fd_ = events_fd_ = -1;
}

void remove_kept_run_groups(bool log) noexcept {
  Groups& g = groups();
  std::vector<Kept> kept;
  {
    MutexLock lock(g.kept_mu);
    g.closed = true;
    kept.swap(g.kept);
  }
  for (const Kept& k : kept) {
    if (::unlinkat(g.parent.get(), k.name.data(), AT_REMOVEDIR) != 0 && log) {
      const int error = errno;
      try {
        logger::warning("A kept control group cannot be removed: " + g.folder +
                        "/" + k.name.data() + ": " + errno_text(error));
      } catch (...) {
      }
    }
    ::close(k.dir_fd);
    ::close(k.events_fd);
  }
}

bool kill_run_group(int dir_fd) {
  // Noted first: the group is never reused, even if the write fails.
  struct stat st;
  if (::fstat(dir_fd, &st) == 0) {
    Groups& g = groups();
    MutexLock lock(g.killed_mu);
    try {
      if (std::find(g.killed.begin(), g.killed.end(), st.st_ino) ==
          g.killed.end()) {
        g.killed.push_back(st.st_ino);
      }
    } catch (const std::bad_alloc&) {
      g.no_reuse = true;
    }
  } else {
    groups().no_reuse = true;
  }
  const UniqueFd kill(::openat(dir_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC));
  return kill.valid() && ::write(kill.get(), "1", 1) == 1;
}

size_t remove_ended_services_groups() noexcept {
  Groups& g = groups();
  if (!g.parent.valid()) return 0;
  if (g.prefix_pid != ::getpid()) {
    try {
      g.prefix = name_prefix();
      g.prefix_pid = ::getpid();
    } catch (const std::bad_alloc&) {
    }
  }
  return sweep_ended_services_groups(g.parent.get(), g.prefix);
}

RunGroupsNotice run_groups_notice() {
  Groups& g = groups();
  if (g.reason.empty()) {
    return {true, "Runs get a control group of their own in " + g.folder +
                      ": what a run starts ends with it"};
  }
  return {false, "Runs get no control group of their own (" + g.reason +
                     "): at the end of each run its process group is killed; "
                     "processes that left it can outlive the run"};
}

}  // namespace korvane
