#include "executor/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/util.h"
#include "executor/run_paths.h"
#include "executor/text_codec.h"
#include "preserve/fsutil.h"
#include "template/template.h"

namespace korvane {
namespace {

using preserve_fs::UniqueFd;

std::string render_source(const std::string& source, const ValueMap& params) {
  std::string error;
  std::optional<std::string> out = tmpl::render(source, params, {}, &error);
  if (!out) throw std::runtime_error(error);
  return *out;
}

const std::string* text_of(const Value* v) {
  return v != nullptr && v->is_text() ? &v->as_text() : nullptr;
}

// Sources of the output section in order. With `for_collect`, missing
// sources count as "" (and are skipped by the caller).
std::vector<std::string> output_sources(const Value& alias_cfg,
                                        bool for_collect) {
  std::vector<std::string> out;
  const Value& output = alias_cfg.get("output");
  if (!output.is_map()) return out;
  const Value* single = output.find("single_value");
  if (single != nullptr && single->is_map()) {
    const std::string* s = text_of(single->find("source"));
    if (s != nullptr && !s->empty()) {
      out.push_back(*s);
    } else if (for_collect) {
      out.emplace_back();
    }
  }
  const Value* multiple = output.find("multiple_values");
  if (multiple != nullptr && multiple->is_list()) {
    for (const Value& item : multiple->as_list()) {
      const std::string* s = item.is_map() ? text_of(item.find("source"))
                                           : nullptr;
      if (s != nullptr && !s->empty()) {
        out.push_back(*s);
      } else if (for_collect) {
        out.emplace_back();
      }
    }
  }
  return out;
}

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Reads a regular file open at `fd` whole.
std::string read_fd(int fd, const std::string& name) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      throw std::runtime_error(errno_text("cannot read " + name));
    }
  }
}

struct ZipEntry {
  std::string name;
  std::string data;
};

void walk_folder(int dir_fd, const std::string& prefix,
                 std::vector<ZipEntry>* entries, int depth) {
  if (depth > 256) return;
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> files;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) files.push_back(name);
    if (S_ISDIR(st.st_mode)) folders.push_back(name);
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  for (const std::string& name : files) {
    UniqueFd fd(::openat(dir_fd, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;  // replaced by something else meanwhile: not a file output
    }
    entries->push_back({prefix + name, read_fd(fd.get(), prefix + name)});
  }
  for (const std::string& name : folders) {
    UniqueFd fd(::openat(dir_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) walk_folder(fd.get(), prefix + name + "/", entries,
                                depth + 1);
  }
}

std::string build_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("cannot create archive");
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    throw std::runtime_error("cannot create archive");
  }
  zip_source_keep(buffer);
  for (const ZipEntry& e : entries) {
    zip_source_t* src =
        zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    zip_int64_t index =
        src ? zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8)
            : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      zip_discard(archive);
      zip_source_free(buffer);
      throw std::runtime_error("cannot add " + e.name + " to the archive");
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(buffer);
    throw std::runtime_error("cannot write the archive: " + why);
  }
  std::string bytes;
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    if (size > 0) {
      bytes.resize(static_cast<size_t>(size));
      zip_int64_t got = zip_source_read(buffer, bytes.data(), bytes.size());
      bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

std::string collect_one(int run_fd, const std::string& rendered) {
  std::string r = rendered;
  const bool folder = !r.empty() && r.back() == '/';
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (folder && r.empty()) {
    return zip_folder_base64(run_fd);
  }
  std::optional<std::string> rel = confine_to_run_dir(r);
  if (!rel || (r.empty() && !folder)) return "";
  UniqueFd fd(rel->empty() ? ::dup(run_fd)
                           : preserve_fs::open_beneath(run_fd, *rel));
  if (!fd.valid()) return "";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "";
  if (folder) {
    return S_ISDIR(st.st_mode) ? zip_folder_base64(fd.get()) : "";
  }
  if (!S_ISREG(st.st_mode)) return "";
  try {
    return codec::normalize_newlines(
        codec::decode_replace(read_fd(fd.get(), *rel)));
  } catch (const std::runtime_error&) {
    return "";  // a file output that cannot be read collects nothing
  }
}

}  // namespace

std::string zip_folder_base64(int dir_fd) {
  std::vector<ZipEntry> entries;
  walk_folder(dir_fd, "", &entries, 0);
  if (entries.empty()) return kEmptyZipBase64;
  return base64_encode(build_zip(entries));
}

void _precreate_output_dirs(const Value& alias_cfg, const ValueMap& params,
                            const std::optional<std::string>& run_dir) {
  if (!run_dir || run_dir->empty()) return;
  for (const std::string& source : output_sources(alias_cfg, false)) {
    if (source.front() == '%') continue;
    const std::string rendered = render_source(source, params);
    if (rendered.empty()) continue;
    std::optional<std::string> rel = confine_to_run_dir(rendered);
    if (!rel) continue;
    std::string folder = *rel;
    if (rendered.back() != '/') {
      size_t slash = folder.rfind('/');
      folder = slash == std::string::npos ? "" : folder.substr(0, slash);
    }
    if (folder.empty()) continue;
    if (auto err = preserve_fs::make_dirs(join_run_path(*run_dir, folder))) {
      throw std::runtime_error(*err);
    }
  }
}

FileOutputs _collect_output_files(const Value& alias_cfg,
                                  const ValueMap& params,
                                  const std::optional<std::string>& run_dir) {
  FileOutputs outputs;
  if (!run_dir || run_dir->empty()) return outputs;
  UniqueFd run_fd(::open(run_dir->c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const std::string& source : output_sources(alias_cfg, true)) {
    if (source.empty() || source == "%stdOut" || source == "%stdErr" ||
        source == "%exitCode") {
      continue;
    }
    const std::string rendered = render_source(source, params);
    outputs.set(source, run_fd.valid() ? collect_one(run_fd.get(), rendered)
                                       : std::string());
  }
  return outputs;
}

}  // namespace korvane
