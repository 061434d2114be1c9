#include "jobnest/run_dir.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/beneath.h"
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
    const beneath::UniqueFd fd(beneath::open_root(run_dir));
    if (!fd.valid()) return;  // missing, a link or not a folder
    // A folder moved away meanwhile stops the removal; what stays is left.
    if (!beneath::remove_contents(fd.get())) return;
    std::string path = run_dir;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    rmdir(path.c_str());
  } catch (const std::exception& e) {
    logger::debug(std::string("Run-dir cleanup error (ignored): ") + e.what());
  } catch (...) {
    logger::debug("Run-dir cleanup error (ignored): unknown error");
  }
}

}  // namespace korvane
