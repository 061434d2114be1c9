#include "jobnest/run_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/beneath.h"
#include "core/trusted_dir.h"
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

[[noreturn]] void throw_errno(int err, const std::string& path) {
  throw fs::filesystem_error("cannot use directory", fs::path(path),
                             std::error_code(err, std::generic_category()));
}

// The id names one folder: it must not climb out of the shared directory
// or stand for it.
bool is_single_name(const std::string& name) {
  return name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// Makes folder `name` in `parent` private to the service (0700) and opens
// it; answers whether this call made it. An existing folder is reused; a
// link or anything else in its place is refused.
bool make_private_dir(int parent, const std::string& name,
                      const std::string& shown, beneath::UniqueFd* out) {
  // Everything after this names the folder by its path.
  if (shown.size() >= PATH_MAX) throw_errno(ENAMETOOLONG, shown);
  bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) throw_errno(errno, shown);
  auto opened = beneath::open_dir(parent, name);
  if (!opened.ok()) {
    const int err = opened.error().code;
    throw_errno(err == ELOOP ? ENOTDIR : err, shown);
  }
  *out = std::move(opened).value();
  if (made) ::fchmod(out->get(), 0700);  // whatever the umask left
  return made;
}

}  // namespace

RunInfo create(const std::string& shared_dir, const TypedAlias& alias,
               const std::optional<std::string>& correlation_id) {
  const std::string name =
      correlation_id && !correlation_id->empty() ? *correlation_id : new_uuid();
  if (!is_single_name(name)) {
    throw fs::filesystem_error(
        "correlation id is not a single folder name: " + quoted_text(name),
        std::make_error_code(std::errc::invalid_argument));
  }
  const bool wants_auto = needs_auto_dir(alias);
  const HeldTrustedDir shared =
      shared_dir_hold().open(shared_dir.empty() ? "." : shared_dir);
  if (shared.fd == nullptr) {
    const bool untrusted = shared.error == EPERM || shared.error == ELOOP;
    throw fs::filesystem_error(
        (untrusted ? "untrusted shared directory: " : "shared directory: ") +
            shared.reason,
        fs::path(shared_dir),
        std::error_code(shared.error, std::generic_category()));
  }
  RunInfo info{join(shared_dir, name), std::nullopt};
  beneath::UniqueFd run;
  const bool made =
      make_private_dir(shared.fd->get(), name, info.run_dir, &run);
  if (wants_auto) {
    std::string auto_dir = join(info.run_dir, "auto");
    try {
      beneath::UniqueFd folder;
      make_private_dir(run.get(), "auto", auto_dir, &folder);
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
    const auto fd = beneath::open_root(run_dir);
    if (!fd.ok()) return;  // missing, a link or not a folder
    // A folder moved away meanwhile stops the removal; what stays is left.
    if (!beneath::remove_contents(fd.value().get())) return;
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
