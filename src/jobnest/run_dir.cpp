#include "jobnest/run_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util.h"
#include "jobnest/rules.h"
#include "logger/logger.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The id names one folder: it must not climb out of the shared directory
// or stand for it.
bool is_single_name(const std::string& name) {
  return name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Makes `path`, with its missing parents when `parents`; answers whether
// this call made `path` itself. A symbolic link in its place is refused.
bool make_dir(const std::string& path, bool parents) {
  const fs::path p(path);
  if (parents && p.has_parent_path()) fs::create_directories(p.parent_path());
  const bool made = fs::create_directory(p);
  if (fs::symlink_status(p).type() != fs::file_type::directory) {
    throw fs::filesystem_error(
        "cannot use directory", p,
        std::make_error_code(std::errc::not_a_directory));
  }
  return made;
}

void remove_contents(int dir_fd);

// Removes `name` below the folder open at `parent_fd`; a folder with its
// contents. Links are removed, never followed. Errors are ignored.
void remove_entry(int parent_fd, const std::string& name, bool maybe_dir) {
  if (!maybe_dir && unlinkat(parent_fd, name.c_str(), 0) == 0) return;
  const int fd = openat(parent_fd, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (maybe_dir) unlinkat(parent_fd, name.c_str(), 0);
    return;
  }
  remove_contents(fd);
  unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// Removes every entry of the folder open at `dir_fd`; takes the descriptor.
void remove_contents(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  // Listed in full first: removing while reading may skip entries.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(
        name, entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
  }
  for (const auto& [name, maybe_dir] : entries) {
    remove_entry(dirfd(dir), name, maybe_dir);
  }
  closedir(dir);
}

}  // namespace

RunInfo create(const std::string& shared_dir, const Value& alias_config,
               const std::optional<std::string>& correlation_id) {
  const std::string name =
      correlation_id && !correlation_id->empty() ? *correlation_id : new_uuid();
  if (!is_single_name(name)) {
    throw fs::filesystem_error(
        "correlation id is not a single folder name: " + quoted_text(name),
        std::make_error_code(std::errc::invalid_argument));
  }
  const bool wants_auto = needs_auto_dir(alias_config);
  RunInfo info{join(shared_dir, name), std::nullopt};
  const bool made = make_dir(info.run_dir, /*parents=*/true);
  if (wants_auto) {
    std::string auto_dir = join(info.run_dir, "auto");
    try {
      make_dir(auto_dir, /*parents=*/false);
    } catch (...) {
      if (made) cleanup(info.run_dir);  // nothing of this call stays behind
      throw;
    }
    info.auto_dir = std::move(auto_dir);
  }
  return info;
}

void cleanup(const std::string& run_dir) noexcept {
  if (run_dir.empty()) return;
  try {
    if (run_dir.find('\0') != std::string::npos) {
      throw std::invalid_argument("embedded null byte");
    }
    // A trailing "/" would make open follow a link at the last component.
    std::string path = run_dir;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    const int fd =
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // missing, a link or not a folder
    remove_contents(fd);
    rmdir(path.c_str());
  } catch (const std::exception& e) {
    logger::debug(std::string("Run-dir cleanup error (ignored): ") + e.what());
  } catch (...) {
    logger::debug("Run-dir cleanup error (ignored): unknown error");
  }
}

}  // namespace korvane
