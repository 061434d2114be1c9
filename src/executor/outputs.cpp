#include "executor/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/beneath.h"
#include "core/run_paths.h"
#include "core/util.h"
#include "core/value.h"
#include "executor/answer_bound.h"
#include "executor/run_inputs.h"
#include "executor/text_codec.h"
#include "executor/zip_archive.h"
#include "logger/logger.h"
#include "preserve/fsutil.h"
#include "template/template.h"

namespace korvane {
namespace {

using preserve_fs::UniqueFd;

Result<std::string> render_source(const std::string& source,
                                  const ValueMap& params) {
  auto out = tmpl::render(source, params, {});
  if (!out) return Error{out.error().message};
  return std::move(out).value();
}

// Reads the regular file open at `fd` whole, within what the run may
// still read; fails, saying why, when a read fails. Past the bound a
// length_error, which no caller takes for a read failure.
Result<std::string> read_fd(int fd, const struct stat& st,
                            const std::string& name, AnswerBound* bound) {
  if (st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > bound->read_left()) {
    AnswerBound::over_limit();
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));  // within the bound: checked
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bound->take_read(static_cast<size_t>(n));
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return Error{"cannot read " + quoted_text(name) + ": " +
                   beneath::error_text(errno)};
    }
  }
}

// Why a file a run left must not be read for it, or nullptr. Read with
// the service's rights, a hard link a `user:` run made to a file it cannot
// read itself would hand that file over, wherever the host still allows
// such links (fs.protected_hardlinks = 0).
const char* foreign_file(const struct stat& st,
                         const std::optional<uid_t>& run_uid) {
  if (!run_uid) return nullptr;
  if (st.st_nlink > 1) return "has more than one link";
  if (st.st_uid != *run_uid) return "is not owned by the run's account";
  return nullptr;
}

void warn_empty(const std::string& source, const std::string& why) {
  logger::warning("Output " + quoted_text(source) + " " + why +
                  "; its value is empty");
}

// The bytes an archive entry takes besides its data: local header and
// central directory record, each with the name.
size_t entry_frame(const std::string& name) {
  return 30 + 46 + 2 * name.size();
}

constexpr size_t kEndRecord = 22;

// Gathers the regular files of a folder output: in each folder its files
// by name, then its sub-folders in listing order. A file that cannot be
// read ends the collection; a folder that cannot be listed adds nothing.
// The archive's headers are counted against the answer as names come, so
// that long names fail the run before they fill memory.
class ZipLister : public beneath::Visitor {
 public:
  ZipLister(std::vector<ZipEntry>* entries, AnswerBound* bound,
            const std::string* source, const std::optional<uid_t>* run_uid)
      : entries_(entries), bound_(bound), source_(source), run_uid_(run_uid) {}

  size_t foreign() const { return foreign_; }

  void visit(int dir_fd, const std::string& rel,
             std::vector<beneath::Listed>& listed,
             std::vector<std::string>& enter) override {
    std::vector<std::string> files;
    for (beneath::Listed& entry : listed) {
      if (entry.type == DT_REG) files.push_back(std::move(entry.name));
      if (entry.type == DT_DIR) enter.push_back(std::move(entry.name));
    }
    std::sort(files.begin(), files.end());
    for (const std::string& name : files) add(dir_fd, rel, name);
  }
  void too_deep(const std::string& rel) override {
    throw std::runtime_error("output folder nests deeper than " +
                             std::to_string(beneath::kMaxTreeDepth) +
                             " levels at " + quoted_text(rel));
  }

 private:
  void add(int dir_fd, const std::string& rel, const std::string& name) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    auto fd = beneath::open_regular_at(dir_fd, name.c_str(), &st);
    if (!fd.ok()) {
      const int err = fd.error().code;
      if (err == beneath::kNotRegular || err == ENOENT || err == ELOOP) {
        return;  // replaced or removed meanwhile: not a file output
      }
      throw std::runtime_error("cannot read " + quoted_text(path) + ": " +
                               beneath::error_text(err));
    }
    const UniqueFd owned = std::move(fd).value();
    if (foreign_file(st, *run_uid_) != nullptr) {
      ++foreign_;
      return;
    }
    if (path.size() > kMaxZipName) {
      throw std::runtime_error("file name too long for the archive: " +
                               quoted_text(path.substr(0, 200) + "..."));
    }
    headers_ += entry_frame(path);
    bound_->check_archive(*source_, headers_ + kEndRecord);
    Result<std::string> data = read_fd(owned.get(), st, path, bound_);
    if (!data) throw std::runtime_error(data.error().message);
    entries_->push_back({std::move(path), std::move(data).value()});
  }

  static constexpr size_t kMaxZipName = 65535;  // the format's 16-bit field
  std::vector<ZipEntry>* entries_;
  AnswerBound* bound_;
  const std::string* source_;
  const std::optional<uid_t>* run_uid_;
  size_t headers_ = 0;  // the archive's bytes besides file data so far
  size_t foreign_ = 0;  // files left out by foreign_file
};

// A folder output: "" unless it is an existing folder; the empty archive
// when it cannot be listed.
std::string collect_folder(int run_fd, const std::string& rel,
                           AnswerBound* bound, const std::string& source,
                           const std::optional<uid_t>& run_uid) {
  const auto dir = beneath::open_dir(run_fd, rel);
  if (!dir.ok() && dir.error().code == ELOOP) {
    warn_empty(source, "passes a symbolic link");
    return "";
  }
  if (!dir.ok()) {
    std::string name;
    const auto parent = beneath::open_parent(run_fd, rel, &name);
    struct stat st;
    const bool is_folder = parent.ok() &&
                           ::fstatat(parent.value().get(), name.c_str(), &st,
                                     AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(st.st_mode);
    return is_folder ? kEmptyZipBase64 : "";
  }
  return zip_folder_base64(dir.value().get(), bound, source, run_uid);
}

// A file output's bytes as text. A text made beside bytes that are not
// valid UTF-8 (up to three times their size) counts before it is made:
// against the answer, so that binary bytes fail the run before they are
// tripled, and in the run's share until the bytes are freed.
std::string file_text(std::string bytes, const std::string& source,
                      AnswerBound* bound) {
  const codec::ReplaceCost made = codec::replace_cost(bytes);
  if (made.allocated == 0) return codec::normalize_newlines(std::move(bytes));
  // Each CR LF becomes one LF after decoding, shortening the text.
  size_t joined = 0;
  for (size_t at = bytes.find("\r\n"); at != std::string::npos;
       at = bytes.find("\r\n", at + 2)) {
    ++joined;
  }
  bound->check_text(source, made.text - std::min(made.text, joined));
  AnswerMemory::Lease* memory = bound->memory();
  if (memory != nullptr) memory->take_or_refuse(made.allocated);
  std::string text = codec::decode_replace(std::string_view(bytes));
  const size_t freed = bytes.size();
  std::string().swap(bytes);
  if (memory != nullptr) memory->give_back(freed);
  return codec::normalize_newlines(std::move(text));
}

// A file output: "" unless it is a regular file that can be read.
std::string collect_file(int run_fd, const std::string& rel, AnswerBound* bound,
                         const std::string& source,
                         const std::optional<uid_t>& run_uid) {
  std::string name;
  const auto dir = beneath::open_parent(run_fd, rel, &name);
  struct stat st;
  const auto opened =
      dir.ok() ? beneath::open_regular_at(dir.value().get(), name.c_str(), &st)
               : beneath::FsResult<UniqueFd>(dir.error());
  if (!opened.ok() && opened.error().code == ELOOP) {
    warn_empty(source, "is or passes a symbolic link");
  }
  if (!opened.ok()) return "";
  const UniqueFd& fd = opened.value();
  if (const char* why = foreign_file(st, run_uid)) {
    warn_empty(source, why);
    return "";
  }
  Result<std::string> bytes = read_fd(fd.get(), st, rel, bound);
  // A file output that cannot be read collects nothing.
  if (!bytes) return "";
  return file_text(std::move(bytes).value(), source, bound);
}

std::string collect_one(int run_fd, const std::string& rendered,
                        AnswerBound* bound, const std::string& source,
                        const std::optional<uid_t>& run_uid) {
  std::string r = rendered;
  const bool folder = !r.empty() && r.back() == '/';
  // Stripped first, so that "/" stands for the run directory itself.
  while (!r.empty() && r.back() == '/') r.pop_back();
  std::optional<std::string> rel = confine_to_run_dir(r);
  if (!rel) return "";
  if (rel->empty()) {
    return folder ? zip_folder_base64(run_fd, bound, source, run_uid) : "";
  }
  return folder ? collect_folder(run_fd, *rel, bound, source, run_uid)
                : collect_file(run_fd, *rel, bound, source, run_uid);
}

}  // namespace

std::string zip_folder_base64(int dir_fd, AnswerBound* bound,
                              const std::string& source,
                              const std::optional<uid_t>& run_uid) {
  std::vector<ZipEntry> entries;
  ZipLister lister(&entries, bound, &source, &run_uid);
  if (beneath::walk(dir_fd, lister, beneath::kMaxTreeDepth) ==
      beneath::WalkEnd::kMoved) {
    throw std::runtime_error("output folder was moved while it was read");
  }
  if (lister.foreign() > 0) {
    logger::warning("Output " + quoted_text(source) + ": " +
                    std::to_string(lister.foreign()) +
                    " files with more than one link or not owned by the "
                    "run's account left out");
  }
  if (entries.empty()) return kEmptyZipBase64;
  Result<std::string> text = zip_base64(
      std::move(entries),
      [&](size_t archive_bytes) {
        bound->check_archive(source, archive_bytes);
      },
      bound->memory());
  if (!text) throw std::runtime_error(text.error().message);
  return std::move(text).value();
}

Result<void> _precreate_output_dirs(const OutputSection& output,
                                    const ValueMap& params,
                                    const std::optional<std::string>& run_dir) {
  if (!run_dir || run_dir->empty()) return {};
  for (const std::string& source : output.sources()) {
    if (source.empty() || source.front() == '%') continue;
    const Result<std::string> rendered_text = render_source(source, params);
    if (!rendered_text) return rendered_text.error();
    const std::string& rendered = *rendered_text;
    if (rendered.empty()) continue;
    if (!confine_to_run_dir(rendered)) continue;
    // Made as written: "out/." makes out, "out/x/.." makes out/x.
    std::string folder = rendered;
    if (rendered.back() != '/') {
      const size_t slash = folder.rfind('/');
      folder = slash == std::string::npos ? "" : folder.substr(0, slash);
    }
    if (folder.empty()) continue;
    if (Result<beneath::UniqueFd> made = make_run_dirs(*run_dir, folder);
        !made) {
      return made.error();
    }
  }
  return {};
}

FileOutputs _collect_output_files(const OutputSection& output,
                                  const ValueMap& params,
                                  const std::optional<std::string>& run_dir,
                                  AnswerBound* bound,
                                  const std::optional<uid_t>& run_uid) {
  FileOutputs outputs;
  if (!run_dir || run_dir->empty()) return outputs;
  AnswerBound own(output);
  if (bound == nullptr) bound = &own;
  auto opened = beneath::open_root(*run_dir);
  const UniqueFd run_fd = opened.ok() ? std::move(opened).value() : UniqueFd();
  for (const std::string& source : output.sources()) {
    if (source.empty() || source == "%stdOut" || source == "%stdErr" ||
        source == "%exitCode") {
      continue;
    }
    const Result<std::string> rendered = render_source(source, params);
    if (!rendered) throw std::runtime_error(rendered.error().message);
    std::string value = run_fd.valid() ? collect_one(run_fd.get(), *rendered,
                                                     bound, source, run_uid)
                                       : std::string();
    bound->count_value(source, value);
    outputs.set(source, std::move(value));
  }
  return outputs;
}

Result<FileOutputs, CollectFailure> _collect_run_outputs(
    const OutputSection& output, const ValueMap& params,
    const std::optional<std::string>& run_dir, AnswerBound& bound,
    std::string_view out, std::string_view err,
    const std::optional<uid_t>& run_uid) {
  // The walks report from deep inside their visitors by throwing; the run
  // gets their reports as values from here on.
  try {
    bound.count_streams(out, err);
    return _collect_output_files(output, params, run_dir, &bound, run_uid);
  } catch (const AnswerMemory::NoRoom& e) {
    return CollectFailure{e.what(), true};
  } catch (const std::length_error& e) {
    return CollectFailure{e.what()};
  } catch (const std::runtime_error& e) {
    return CollectFailure{e.what()};
  }
}

}  // namespace korvane
