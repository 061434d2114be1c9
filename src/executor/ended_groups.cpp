#include "executor/ended_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"

namespace korvane {
namespace {

using beneath::UniqueFd;

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == text.npos;
}

// The pid in a run group's name, "korvane-<pid>-<16 hex digits>-<n>";
// nullopt for any other name.
std::optional<pid_t> named_pid(std::string_view name) {
  constexpr std::string_view kStart = "korvane-";
  constexpr std::string_view kDigits = "0123456789";
  if (name.substr(0, kStart.size()) != kStart) return std::nullopt;
  name.remove_prefix(kStart.size());
  const size_t dash = name.find('-');
  if (dash == name.npos || dash > 10 || name.size() < dash + 19 ||
      name[dash + 17] != '-' ||
      !all_of(name.substr(dash + 1, 16), "0123456789abcdef") ||
      !all_of(name.substr(dash + 18), kDigits) ||
      !all_of(name.substr(0, dash), kDigits)) {
    return std::nullopt;
  }
  long pid = 0;
  std::from_chars(name.data(), name.data() + dash, pid);
  if (pid <= 0 || pid > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The names of the run groups in `parent_fd` that are not the caller's.
std::vector<std::string> others_groups(int parent_fd,
                                       std::string_view own_prefix) {
  std::vector<std::string> out;
  const int fd = ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) &&
        name.substr(0, own_prefix.size()) != own_prefix && named_pid(name)) {
      out.emplace_back(name);
    }
  }
  ::closedir(dir);
  return out;
}

// The pid a process has in its own PID namespace (the last of its status's
// "NSpid:"), or nullopt when that cannot be read.
std::optional<pid_t> innermost_pid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    const size_t at = line.find_last_of(" \t");
    long inner = 0;
    if (at == line.npos ||
        std::from_chars(line.data() + at + 1, line.data() + line.size(), inner)
                .ec != std::errc()) {
      return std::nullopt;
    }
    return static_cast<pid_t>(inner);
  }
  return std::nullopt;
}

// Whether /proc shows this process's PID namespace.
bool proc_is_own() {
  char link[32] = {};
  const ssize_t got = ::readlink("/proc/self", link, sizeof link - 1);
  return got > 0 && std::string_view(link, static_cast<size_t>(got)) ==
                        std::to_string(::getpid());
}

// The pids the processes of the group `parent_fd` other than the caller
// have in their own PID namespaces; nullopt when one cannot be told.
std::optional<std::vector<pid_t>> members_pids(int parent_fd) {
  if (!proc_is_own()) return std::nullopt;
  const UniqueFd procs(
      ::openat(parent_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!procs.valid()) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(procs.get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(got));
  }
  if (got < 0) return std::nullopt;
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const char* at = text.data(); at < text.data() + text.size();) {
    long pid = 0;
    const auto [end, ec] = std::from_chars(at, text.data() + text.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;  // 0: not seen
    at = end + 1;
    if (pid == self) continue;
    if (const std::optional<pid_t> inner = innermost_pid(pid)) {
      out.push_back(*inner);
    } else if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      return std::nullopt;  // alive, but unknown
    }
  }
  return out;
}

}  // namespace

size_t sweep_ended_services_groups(int parent_fd,
                                   std::string_view own_prefix) noexcept {
  try {
    const std::vector<std::string> names = others_groups(parent_fd, own_prefix);
    if (names.empty()) return 0;
    const std::optional<std::vector<pid_t>> live = members_pids(parent_fd);
    if (!live) return 0;
    size_t removed = 0;
    for (const std::string& name : names) {
      const pid_t pid = *named_pid(name);
      if (std::find(live->begin(), live->end(), pid) != live->end()) continue;
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    return removed;
  } catch (...) {
    return 0;  // out of memory: the groups wait for a later start
  }
}

}  // namespace korvane
