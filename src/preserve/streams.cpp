/*
 * Turns the alias's preserveStreams value into StreamCopy entries at load, and for each run writes
 * the captured stdout and stderr below the log directory. preserve_streams makes one LogFolder per
 * call and hands each copy with content to preserve_one, which checks the names, writes through
 * write_stream and logs any failure. write_stream works only through descriptors: the held log
 * folder, then the correlation-id subfolder opened with O_NOFOLLOW, then the file itself. A failed
 * copy is logged and the next one still runs.
 */
#include "preserve/streams.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "core/unicode.h"
#include "logger/logger.h"
#include "preserve/fsutil.h"
#include "preserve/values.h"

namespace korvane {
namespace {

using preserve_fs::errno_description;

// Why the names cannot hold a stream file inside the log directory.
std::optional<std::string> unsafe_names(std::string_view filename, bool flatten,
                                        std::string_view correlation_id) {
  if (flatten) {  // only the name made counts: "C_.." is one safe name
    const std::string name =
        std::string(correlation_id) + "_" + std::string(filename);
    if (preserve_fs::is_single_name(name)) return std::nullopt;
    return "file name is not a single file name: " + quoted_bytes(name);
  }
  // In the directory layout both parts become separate path components, so each one is checked on
  // its own.
  if (!preserve_fs::is_single_name(filename)) {
    return "file name is not a single file name: " + quoted_text(filename);
  }
  if (!preserve_fs::is_single_name(correlation_id)) {
    return "correlation id is not a single file name: " +
           quoted_text(correlation_id);
  }
  return std::nullopt;
}

// Writes `content` as the file `name` of the log directory, or of its
// folder `sub` (made when missing) when `sub` is not empty; `path` is the
// file as failure texts name it. The copy is as private as the logs,
// whatever mode an earlier file of that name had.
std::optional<std::string> write_stream(preserve_fs::LogFolder& log,
                                        const std::string& sub,
                                        const std::string& name,
                                        const std::string& path,
                                        const std::string& content) {
  // The first call checks and opens the log directory; because LogFolder asks only once, a failure
  // there is answered the same way for every later copy.
  const Result<int> folder = log.fd();
  if (!folder) return folder.error().message;
  const int log_fd = folder.value();
  preserve_fs::UniqueFd sub_fd;
  int at = log_fd;
  if (!sub.empty()) {
    // EEXIST is let through because the name may already be a folder from an earlier run; the
    // openat below tells a real folder from anything else.
    if (mkdirat(log_fd, sub.c_str(), preserve_fs::kCopyDirMode) != 0 &&
        errno != EEXIST) {
      // The failure text names the subfolder, which is the parent of the file's path.
      return errno_description(errno, preserve_fs::parent_of(path));
    }
    // O_NOFOLLOW makes a link at the subfolder's name fail with ELOOP, and O_DIRECTORY makes a
    // file there fail with ENOTDIR; both are reported as EEXIST, like a mkdir onto a taken name.
    sub_fd.reset(openat(log_fd, sub.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub_fd.valid()) {
      // Something else than a folder holds the name.
      const int err = errno == ENOTDIR || errno == ELOOP ? EEXIST : errno;
      return errno_description(err, preserve_fs::parent_of(path));
    }
    at = sub_fd.get();
  }
  // O_NOFOLLOW refuses a link at the file's name (ELOOP); O_NONBLOCK keeps a FIFO of that name
  // from blocking the open; O_TRUNC drops earlier content, so a later entry with the same name
  // wins.
  preserve_fs::UniqueFd fd(openat(at, name.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW |
                                      O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                  preserve_fs::kCopyFileMode));
  if (!fd.valid()) return errno_description(errno, path);
  struct stat st;
  // A device or FIFO can open successfully here; only a regular file is written.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "not a regular file: " + quoted_text(path);
  }
  // Narrows only when the existing file has a bit beyond 0640: for 0666, 0666 & ~0640 = 026, which
  // is nonzero, so fchmod sets 0666 & 0640 = 0640. A file made by this openat already has at most
  // 0640.
  if ((st.st_mode & 07777 & ~preserve_fs::kCopyFileMode) != 0 &&
      fchmod(fd.get(), st.st_mode & preserve_fs::kCopyFileMode) != 0) {
    return errno_description(errno, path);
  }
  // Valid UTF-8 is written as it is; a sanitized copy is made only when the content is ill-formed.
  const int err =
      unicode::is_valid_utf8(content)
          ? preserve_fs::write_all(fd.get(), content)
          : preserve_fs::write_all(fd.get(), unicode::sanitize_utf8(content));
  if (err != 0) return errno_description(err, path);
  // release hands the descriptor over so that UniqueFd does not close it a second time, and the
  // result of close is checked because close can report a write error.
  if (close(fd.release()) != 0) return errno_description(errno, path);
  return std::nullopt;
}

// Answers the path written, or nullopt after logging the failure.
std::optional<std::string> preserve_one(const StreamCopy& copy,
                                        const std::string& content,
                                        std::string_view log_dir,
                                        preserve_fs::LogFolder& log,
                                        std::string_view correlation_id) {
  const std::string& stream = copy.stream;
  const std::string& filename = copy.filename;
  const bool flat = copy.flatten;
  const std::string path =
      stream_dest_path(filename, flat, log_dir, correlation_id);
  std::optional<std::string> failure;
  // An exception thrown while building strings, such as std::bad_alloc, becomes the logged reason
  // instead of leaving the function.
  try {
    failure = unsafe_names(filename, flat, correlation_id);
    if (!failure) {
      const std::string id(correlation_id);
      failure = flat ? write_stream(log, "", id + "_" + filename, path, content)
                     : write_stream(log, id, filename, path, content);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) return path;
  // logger::error may itself throw; preserve_streams catches that for each copy separately.
  logger::error("Stream preserve failed: failed to preserve " + stream +
                " to " + quoted_text(path) + ": " + *failure);
  return std::nullopt;
}

}  // namespace

ValueList expand_preserve_streams(const Value& raw) {
  // None and false give no entries. true gives one map per STREAM_NAMES member, in that set's
  // order: stderr, then stdout.
  if (raw.is_none() || (raw.is_bool() && !raw.as_bool())) return {};
  if (raw.is_bool()) {
    ValueList entries;
    for (const std::string& name : STREAM_NAMES) {
      entries.push_back(Value::map({{"stream", name}}));
    }
    return entries;
  }
  // A list is returned as it is, with its items unchecked; read_stream_copies accepts an entry of
  // any shape.
  if (raw.is_list()) return raw.as_list();
  throw std::invalid_argument(
      "'preserveStreams' is neither a boolean nor a "
      "list: " +
      quoted_form(raw));
}

std::vector<StreamCopy> read_stream_copies(const ValueList& entries) {
  std::vector<StreamCopy> copies;
  copies.reserve(entries.size());
  for (const Value& entry : entries) {
    const Value& stream = entry.get("stream");
    const Value& flatten = entry.get("flatten");
    // A stream that is not text becomes empty, so it matches neither stdout nor stderr later and
    // writes nothing. flatten counts only when it is the boolean true.
    copies.push_back({stream.is_text() ? stream.as_text() : std::string(),
                      stream_filename(entry),
                      flatten.is_bool() && flatten.as_bool()});
  }
  return copies;
}

std::string stream_filename(const Value& entry) {
  const Value& filename = entry.get("filename");
  // An empty text, false or an empty list is not filled and falls back to the stream name; a
  // number such as 7 becomes "7".
  if (is_filled(filename)) {
    return filename.is_text() ? filename.as_text() : plain_text_form(filename);
  }
  // A stream that is not text still gives a name from its plain text form: 5 gives "5.log", and a
  // missing stream gives "None.log".
  return plain_text_form(entry.get("stream")) + ".log";
}

std::string stream_dest_path(std::string_view filename, bool flatten,
                             std::string_view log_dir,
                             std::string_view correlation_id) {
  if (flatten) {
    return preserve_fs::join_path(
        log_dir, std::string(correlation_id) + "_" + std::string(filename));
  }
  // Joined in two steps so that a trailing "/" on log_dir is not doubled.
  return preserve_fs::join_path(preserve_fs::join_path(log_dir, correlation_id),
                                filename);
}

std::vector<std::string> preserve_streams(
    const std::vector<StreamCopy>& copies,
    const std::optional<std::string>& stdout_content,
    const std::optional<std::string>& stderr_content, std::string_view log_dir,
    std::string_view correlation_id) noexcept {
  std::vector<std::string> written;
  if (copies.empty()) return written;
  const std::string_view dir = log_dir.empty() ? kDefaultLogDir : log_dir;
  const std::string_view id =
      correlation_id.empty() ? kUnknownCorrelationId : correlation_id;
  // Checked afresh when the first file comes and held open: copies go
  // below the folder that was checked, never by a path that may lead
  // elsewhere by now.
  std::optional<preserve_fs::LogFolder> log;
  // Making the folder object can fail only on allocation; with no folder nothing can be written,
  // so the empty list comes back and the function stays noexcept.
  try {
    log.emplace(std::string(dir));
  } catch (...) {
    return written;
  }
  for (const StreamCopy& copy : copies) {
    // Any stream name other than stdout or stderr has no content and is skipped silently, the same
    // as an absent or empty capture.
    const std::optional<std::string>* content =
        copy.stream == "stdout"   ? &stdout_content
        : copy.stream == "stderr" ? &stderr_content
                                  : nullptr;
    if (content == nullptr || !content->has_value() || (*content)->empty()) {
      continue;
    }
    try {
      if (auto path = preserve_one(copy, **content, dir, *log, id)) {
        written.push_back(std::move(*path));
      }
    } catch (...) {
      // Only a failed log line lands here; the next entry still goes on.
    }
  }
  return written;
}

}  // namespace korvane
