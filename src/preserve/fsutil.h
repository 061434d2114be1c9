// File helpers of the preserve module (internal): path joining, name
// checks, folder creation, failure descriptions and writing.
//
// Failures are answered as description texts, never thrown (except
// std::bad_alloc). All functions are thread-safe.

#ifndef KORVANE_PRESERVE_FSUTIL_H_
#define KORVANE_PRESERVE_FSUTIL_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/beneath.h"
#include "core/result.h"

namespace korvane::preserve_fs {

using beneath::UniqueFd;

// `base` + "/" + `part`; no "/" is added to an empty base or after one
// that already ends with "/".
std::string join_path(std::string_view base, std::string_view part);

// The folder part of `path` (before its last "/", trailing "/" ignored);
// "/" for a top-level path, empty when there is no "/".
std::string parent_of(std::string_view path);

// The part after the last "/".
std::string_view base_name(std::string_view path);

// True when `name` stays one path component below the folder it is joined
// to: not empty, not "." or "..", and holds no "/", "\" or NUL byte.
bool is_single_name(std::string_view name);

// Paths longer than this are shortened in failure texts.
inline constexpr size_t kShortPathLimit = 1024;

// `path` itself up to kShortPathLimit bytes; a longer one as its first 256
// bytes, "...", and its last 512, so that a failure text stays within a
// few path lengths however deep the file lies.
std::string short_path(std::string_view path);

// A system failure as "[Errno <n>] <system message>: <quoted path>";
// beneath::kNotRegular as "not a regular file: <quoted path>". The path
// is shortened (short_path).
std::string errno_description(int err, std::string_view path);

// Preserved copies are as private as the logs: the most mode bits a copied
// file and a folder made for copies get, whatever mode their source had.
inline constexpr mode_t kCopyFileMode = 0640;
inline constexpr mode_t kCopyDirMode = 0750;

// Makes folder `dir` with its missing parents (kCopyDirMode less the
// umask).
// An existing folder, or a link to one, is no failure, also when another
// thread makes it at the same moment. Answers the failure's description.
std::optional<std::string> make_dirs(const std::string& dir);

// Writes all of `data`; answers 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// The log directory at `path`, checked (as log_dir_hold() checks it, made
// when missing) and opened when first asked for, then held open for this
// object's life, so that every copy goes below the folder checked. Not
// thread-safe.
class LogFolder {
 public:
  explicit LogFolder(std::string path) : path_(std::move(path)) {}

  // The folder's descriptor (borrowed). Fails with "log directory <quoted
  // path> cannot be used: <reason>". Asks once.
  Result<int> fd();

 private:
  std::string path_;
  bool asked_ = false;
  std::string why_;
  std::shared_ptr<const UniqueFd> held_;
};

}  // namespace korvane::preserve_fs

#endif  // KORVANE_PRESERVE_FSUTIL_H_
