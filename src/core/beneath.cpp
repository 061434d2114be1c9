/*
 * Resolves, opens, creates and walks paths below a root descriptor while refusing every symbolic
 * link the kernel would otherwise follow. Each int-returning helper in the anonymous namespace
 * answers a descriptor or a negated error number, and its public wrapper turns that into an
 * FsResult through fd_result. Lookups try openat2 with RESOLVE_BENEATH first and, when fall_back
 * says the call itself was refused, redo the work one component at a time with O_NOFOLLOW. Regular
 * files are first pinned by an O_PATH descriptor, typed by fstat, and only then opened through
 * reopen. walk keeps a stack of Frame records and one current descriptor, going down with openat
 * and up through "..", and RemoveVisitor plugs into it for remove_contents.
 */
#include "core/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/util.h"

namespace korvane::beneath {
namespace {

// O_NOFOLLOW makes a link at the last component fail instead of being entered, and O_DIRECTORY
// makes any other non-folder fail.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps an open from hanging if a FIFO is swapped in before reopen checks the type;
// O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Bytes for one getdents64 call; a larger folder just takes several calls.
constexpr size_t kListBuffer = 32 * 1024;

// Changed only by allow_openat2_for_testing; relaxed order suffices for a lone flag that guards no
// other data.
std::atomic<bool> openat2_allowed{true};

// Answers the new descriptor or the negated errno, so callers test one value; with openat2 turned
// off it answers -ENOSYS, as an old kernel would.
long openat2_call(int dir_fd, const char* path, int flags, uint64_t resolve) {
  if (!openat2_allowed.load(std::memory_order_relaxed)) return -ENOSYS;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  // The size of open_how is passed so the kernel can tell which layout of the struct it is given.
  const long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  return fd >= 0 ? fd : -errno;
}

// True when openat2 failed for a reason the component walk does not have.
bool fall_back(long result) {
  // ENAMETOOLONG falls back too, since the component walk hands the kernel one name at a time
  // rather than the whole rel.
  return result == -ENOSYS || result == -ENAMETOOLONG || result == -EPERM;
}

// Splits `rel` into its parts; false when one of them is "..".
bool split(std::string_view rel, std::vector<std::string_view>* parts) {
  size_t start = 0;
  // Looping while start <= size also yields the part after a trailing slash (empty, skipped):
  // "a//./b/" gives {a, b}, and "a/../b" answers false.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return true;
}

// The error of a failed folder open of `name`: ELOOP when a link is there
// (O_DIRECTORY reports ENOTDIR for one).
int dir_error(int at, const char* name, int err) {
  struct stat st;
  if (err == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens, for reading or writing as `flags` says, the very file that the
// O_PATH descriptor `path_fd` stands for, and checks that it is `st`.
// Without /proc it fails (-EOPNOTSUPP): opening by name instead could open
// whatever was swapped in meanwhile, a FIFO or a device.
int reopen(int path_fd, const struct stat& st, int flags) {
  char proc_path[64];
  // 64 bytes hold the prefix and any int in decimal.
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", path_fd);
  // Opening the /proc link reaches the file the O_PATH descriptor pinned, not whatever now carries
  // its name.
  const int fd = ::open(proc_path, flags);
  // ENOENT for the entry of a descriptor that is open is taken to mean /proc is absent, and is
  // answered as EOPNOTSUPP.
  if (fd < 0) return errno == ENOENT ? -EOPNOTSUPP : -errno;
  struct stat now;
  // The opened file must still be regular and have the device and inode in st; otherwise it is
  // closed and kNotRegular is answered.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !same_file(st, now)) {
    ::close(fd);
    return -kNotRegular;
  }
  return fd;
}

unsigned char type_of(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  return S_ISBLK(mode) ? DT_BLK : DT_UNKNOWN;
}

// Lists the folder open at `fd` from its start, without another
// descriptor, through `buffer` (one per walk: deep trees list thousands
// of folders). Entries that vanish while their type is looked up are left
// out. False when the folder cannot be read.
bool list_folder(int fd, std::vector<Listed>* out, std::vector<char>& buffer) {
  // Rewinding makes the listing start at the first entry, whatever was read from this descriptor
  // before.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      // An interrupted read is simply retried.
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(&buffer[pos]);
      // pos advances before any skip, so each record is passed once.
      pos += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      // Where d_type is left unknown, fstatat with AT_SYMLINK_NOFOLLOW supplies the type without
      // following a link.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        }
        type = type_of(st.st_mode);
      }
      out->push_back({std::string(name), type});
    }
  }
}

// One folder on the walk's stack: dev and ino let its child check the ".." it backs up through,
// enter holds the sub-folders the visitor chose, and next is the first not yet entered.
struct Frame {
  dev_t dev;
  ino_t ino;
  std::string name;  // as entered from the parent; "" for the root
  size_t rel_size;   // length of the parent's relative path
  std::vector<std::string> enter;
  size_t next = 0;
};

// Lists and visits the folder open at `fd` and pushes its frame.
bool open_frame(int fd, std::string name, size_t parent_rel_size,
                const std::string& rel, Visitor& visitor,
                std::vector<Frame>* stack, std::vector<char>& buffer) {
  struct stat st {};  // left zero on failure: backing up past it then stops
  ::fstat(fd, &st);
  std::vector<Listed> entries;
  // The frame is pushed even when listing fails, with an empty enter list, so walk still backs out
  // of it and calls leave.
  const bool listed = list_folder(fd, &entries, buffer);
  Frame frame{st.st_dev, st.st_ino, std::move(name), parent_rel_size, {}, 0};
  if (listed) visitor.visit(fd, rel, entries, frame.enter);
  stack->push_back(std::move(frame));
  return listed;
}

// Visitor behind remove_contents: it removes non-folders as they are listed and each folder once
// walk has finished below it.
class RemoveVisitor : public Visitor {
 public:
  void visit(int dir_fd, const std::string&, std::vector<Listed>& entries,
             std::vector<std::string>& enter) override {
    for (Listed& entry : entries) {
      // Folders are entered rather than removed here; for anything else, unlinkat without
      // AT_REMOVEDIR answers EISDIR if a folder has meanwhile taken the name, and that folder is
      // entered instead.
      if (entry.type == DT_DIR) {
        enter.push_back(std::move(entry.name));
      } else if (::unlinkat(dir_fd, entry.name.c_str(), 0) != 0 &&
                 errno == EISDIR) {
        enter.push_back(std::move(entry.name));  // replaced meanwhile
      }
    }
  }
  void leave(int parent_fd, const std::string& name) override {
    // A non-empty folder makes this fail and stays. ENOTDIR means something other than a folder
    // holds the name, such as a link that walk could not open as a folder, so it is unlinked as a
    // file.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 &&
        errno == ENOTDIR) {
      ::unlinkat(parent_fd, name.c_str(), 0);
    }
  }
};

int open_root_fd(const std::string& path) {
  std::string trimmed = path;
  // A trailing "/" would make open follow a link at the last component.
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // A lone "/" survives the size > 1 test.
  const int fd = ::open(trimmed.c_str(), kDirFlags);
  return fd >= 0 ? fd : -errno;
}

int open_dir_fd(int root_fd, std::string_view rel) {
  std::vector<std::string_view> parts;
  if (!split(rel, &parts)) return -EXDEV;
  if (parts.empty()) {
    // An empty rel, or one of only "." and slashes, answers a fresh descriptor of the root.
    const int fd = ::openat(root_fd, ".", kDirFlags);
    return fd >= 0 ? fd : -errno;
  }
  const std::string path(rel);
  const long fd = openat2_call(
      root_fd, path.c_str(), kDirFlags,
      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  // On failure the walk below tells which part fails and how.
  if (fd >= 0) return static_cast<int>(fd);
  // After any openat2 failure each part is opened with O_NOFOLLOW from the previous one; dir
  // closes each level as the next replaces it, and root_fd is never closed.
  UniqueFd dir;
  int at = root_fd;
  for (std::string_view part : parts) {
    const std::string name(part);
    const int next = ::openat(at, name.c_str(), kDirFlags);
    // dir_error turns the ENOTDIR of a link into ELOOP.
    if (next < 0) return -dir_error(at, name.c_str(), errno);
    dir.reset(next);
    at = next;
  }
  return dir.release();
}

// mkdirat, then openat, for each part in turn; EEXIST is ignored so a folder made by anyone
// meanwhile is used, while an existing link or file still fails at the O_NOFOLLOW open.
int make_dirs_fd(int root_fd, std::string_view rel, mode_t mode) {
  std::vector<std::string_view> parts;
  if (!split(rel, &parts)) return -EXDEV;
  // Starting from a fresh descriptor of the root lets dir own and close every level while root_fd
  // stays open.
  UniqueFd dir(::openat(root_fd, ".", kDirFlags));
  if (!dir.valid()) return -errno;
  for (std::string_view part : parts) {
    const std::string name(part);
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return -errno;
    }
    const int next = ::openat(dir.get(), name.c_str(), kDirFlags);
    if (next < 0) return -dir_error(dir.get(), name.c_str(), errno);
    dir.reset(next);
  }
  return dir.release();
}

int make_dirs_as_written_fd(int root_fd, std::string_view rel, mode_t mode) {
  UniqueFd dir(::openat(root_fd, ".", kDirFlags));
  if (!dir.valid()) return -errno;
  // above[i] is the device and inode of the folder left at level i, where a later ".." must lead
  // back to.
  std::vector<std::pair<dev_t, ino_t>> above;  // one per level entered
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == ".") continue;
    // ".." with nothing above would climb out of root_fd and is refused. Otherwise the parent
    // reached must match the recorded folder. For "a/x/../b": entering a records the root, x
    // records a, ".." checks against a and pops, and then b is made in a.
    if (name == "..") {
      if (above.empty()) return -EXDEV;
      UniqueFd parent(::openat(dir.get(), "..", kDirFlags));
      struct stat st;
      if (!parent.valid() || ::fstat(parent.get(), &st) != 0 ||
          st.st_dev != above.back().first || st.st_ino != above.back().second) {
        return -EXDEV;
      }
      above.pop_back();
      dir = std::move(parent);
      continue;
    }
    struct stat here;
    // The current folder's identity is taken before descending, for a later ".." to be checked
    // against.
    if (::fstat(dir.get(), &here) != 0) return -errno;
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return -errno;
    }
    const int next = ::openat(dir.get(), name.c_str(), kDirFlags);
    if (next < 0) return -dir_error(dir.get(), name.c_str(), errno);
    above.emplace_back(here.st_dev, here.st_ino);
    dir.reset(next);
  }
  return dir.release();
}

int open_parent_fd(int root_fd, std::string_view rel, std::string* name,
                   bool make = false, mode_t mode = 0777) {
  // The split here only refuses ".."; the folder part is split again by open_dir or make_dirs.
  std::vector<std::string_view> parts;
  if (!split(rel, &parts)) return -EXDEV;
  // "a/b/c" gives folder "a/b" and name "c"; "a/b/" gives "a/b" and "."; "c" and "" give the root
  // with "c" and ".".
  const size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos
                                      ? std::string_view()
                                      : rel.substr(0, slash);
  const std::string_view last =
      slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  *name = last.empty() ? "." : std::string(last);
  return make ? make_dirs_fd(root_fd, folder, mode)
              : open_dir_fd(root_fd, folder);
}

int open_regular_at_fd(int dir_fd, const char* name, struct stat* st) {
  // O_PATH with O_NOFOLLOW pins the entry itself, a link included, without opening it, so fstat
  // shows a link (ELOOP) or another non-regular type before anything is read.
  UniqueFd path_fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path_fd.valid()) return -errno;
  if (::fstat(path_fd.get(), st) != 0) return -errno;
  if (S_ISLNK(st->st_mode)) return -ELOOP;
  if (!S_ISREG(st->st_mode)) return -kNotRegular;
  return reopen(path_fd.get(), *st, kReadFlags);
}

int open_regular_beneath_fd(int root_fd, const std::string& rel,
                            struct stat* st) {
  std::vector<std::string_view> parts;
  // An empty rel, or one made only of "." parts, names no file and is refused as EXDEV, like "..".
  if (!split(rel, &parts) || parts.empty()) return -EXDEV;
  const long path_fd = openat2_call(root_fd, rel.c_str(), O_PATH | O_CLOEXEC,
                                    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  // The fallback goes through open_parent and open_regular_at, so no link is followed at all.
  if (fall_back(path_fd)) {
    std::string name;
    UniqueFd parent(open_parent_fd(root_fd, rel, &name));
    if (!parent.valid()) return parent.release();
    return open_regular_at_fd(parent.get(), name.c_str(), st);
  }
  // Other openat2 errors, such as EXDEV for a link leading out of the root, are answered
  // unchanged.
  if (path_fd < 0) return static_cast<int>(path_fd);
  UniqueFd owned(static_cast<int>(path_fd));
  // fstat on the O_PATH descriptor shows the target the kernel resolved, so a link to a regular
  // file beneath the root passes.
  if (::fstat(owned.get(), st) != 0) return -errno;
  if (!S_ISREG(st->st_mode)) return -kNotRegular;
  return reopen(owned.get(), *st, kReadFlags);
}

// rel is not split here: openat2 keeps ".." beneath the root itself, and the fallback's
// open_parent refuses it.
int stat_beneath_fd(int root_fd, const std::string& rel, struct stat* st) {
  const long fd = openat2_call(root_fd, rel.c_str(), O_PATH | O_CLOEXEC,
                               RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fall_back(fd)) {
    // Without openat2 no link is followed: the last component as it is.
    std::string name;
    UniqueFd parent(open_parent_fd(root_fd, rel, &name));
    if (!parent.valid()) return parent.release();
    if (::fstatat(parent.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
      return -errno;
    }
    return S_ISLNK(st->st_mode) ? -ELOOP : 0;
  }
  if (fd < 0) return static_cast<int>(fd);
  const UniqueFd owned(static_cast<int>(fd));
  // owned closes the O_PATH descriptor once its status is read.
  return ::fstat(owned.get(), st) == 0 ? 0 : -errno;
}

int create_file_at_fd(int dir_fd, const char* name, mode_t mode) {
  constexpr int kWrite = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  // O_CREAT | O_EXCL only ever makes a new file and fails on a link at the name, so anything
  // already there takes the path below.
  const int made = ::openat(dir_fd, name, kWrite | O_CREAT | O_EXCL, mode);
  // Any error other than EEXIST is final.
  if (made >= 0 || errno != EEXIST) return made >= 0 ? made : -errno;
  UniqueFd path_fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!path_fd.valid() || ::fstat(path_fd.get(), &st) != 0) return -errno;
  // An existing link, folder, FIFO, socket or device answers kNotRegular without being opened.
  if (!S_ISREG(st.st_mode)) return -kNotRegular;
  // O_NOFOLLOW would refuse the /proc link itself.
  const int fd =
      reopen(path_fd.get(), st, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  // Truncating only after reopen has matched device and inode keeps any other file from being
  // emptied, which O_TRUNC at open time would not.
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// A descriptor answered as -errno, as a result.
FsResult<UniqueFd> fd_result(int fd) {
  // The negated error is turned back into a positive code, kNotRegular included.
  if (fd >= 0) return UniqueFd(fd);
  return FsError{-fd};
}

}  // namespace

std::string error_text(int err) {
  // Every other number goes to errno_text.
  if (err == kNotRegular) return "not a regular file";
  return errno_text(err);
}

FsResult<UniqueFd> open_root(const std::string& path) {
  return fd_result(open_root_fd(path));
}

FsResult<UniqueFd> open_dir(int root_fd, std::string_view rel) {
  return fd_result(open_dir_fd(root_fd, rel));
}

FsResult<UniqueFd> make_dirs(int root_fd, std::string_view rel, mode_t mode) {
  return fd_result(make_dirs_fd(root_fd, rel, mode));
}

FsResult<UniqueFd> make_dirs_as_written(int root_fd, std::string_view rel,
                                        mode_t mode) {
  return fd_result(make_dirs_as_written_fd(root_fd, rel, mode));
}

FsResult<UniqueFd> open_parent(int root_fd, std::string_view rel,
                               std::string* name, bool make, mode_t mode) {
  return fd_result(open_parent_fd(root_fd, rel, name, make, mode));
}

FsResult<UniqueFd> open_regular_at(int dir_fd, const char* name,
                                   struct stat* st) {
  return fd_result(open_regular_at_fd(dir_fd, name, st));
}

FsResult<UniqueFd> open_regular_beneath(int root_fd, const std::string& rel,
                                        struct stat* st) {
  return fd_result(open_regular_beneath_fd(root_fd, rel, st));
}

FsResult<struct stat> stat_beneath(int root_fd, const std::string& rel) {
  struct stat st {};
  const int err = stat_beneath_fd(root_fd, rel, &st);
  if (err != 0) return FsError{-err};
  return st;
}

FsResult<UniqueFd> create_file_at(int dir_fd, const char* name, mode_t mode) {
  return fd_result(create_file_at_fd(dir_fd, name, mode));
}

WalkEnd walk(int root_fd, Visitor& visitor, size_t max_depth) {
  std::vector<Frame> stack;
  std::string rel;
  // The walk works on its own descriptor of the root, so replacing cur never closes the borrowed
  // root_fd.
  UniqueFd cur(::openat(root_fd, ".", kDirFlags));
  std::vector<char> buffer(kListBuffer);
  // visit is never called for a root that cannot be opened or listed.
  if (!cur.valid() ||
      !open_frame(cur.get(), "", 0, rel, visitor, &stack, buffer)) {
    return WalkEnd::kUnlisted;
  }
  while (!stack.empty()) {
    // top is fetched again each round because open_frame's push_back may reallocate the stack.
    Frame& top = stack.back();
    if (top.next < top.enter.size()) {
      std::string name = std::move(top.enter[top.next++]);
      const size_t parent_size = rel.size();
      // stack.size() is the depth of the child about to be entered, so with max_depth 0 all of the
      // root's sub-folders go to too_deep.
      if (stack.size() > max_depth) {
        visitor.too_deep(rel.empty() ? name : rel + "/" + name);
        continue;
      }
      const int fd = ::openat(cur.get(), name.c_str(), kDirFlags);
      // A name that no longer opens as a folder, such as a link put in its place, gets leave
      // without a visit.
      if (fd < 0) {
        visitor.leave(cur.get(), name);
        continue;
      }
      cur.reset(fd);
      if (!rel.empty()) rel += '/';
      rel += name;
      open_frame(cur.get(), std::move(name), parent_size, rel, visitor, &stack,
                 buffer);
      continue;
    }
    // Only the root frame remains once its list is done; the root itself is never left.
    if (stack.size() == 1) break;
    // Back up through "..", which must be the folder we came from.
    UniqueFd parent(::openat(cur.get(), "..", kDirFlags));
    struct stat st;
    const Frame& above = stack[stack.size() - 2];
    if (!parent.valid() || ::fstat(parent.get(), &st) != 0 ||
        st.st_dev != above.dev || st.st_ino != above.ino) {
      return WalkEnd::kMoved;
    }
    // The name is taken and rel cut back before pop_back destroys top.
    const std::string name = std::move(top.name);
    rel.resize(top.rel_size);
    stack.pop_back();
    cur = std::move(parent);
    visitor.leave(cur.get(), name);
  }
  return WalkEnd::kDone;
}

void allow_openat2_for_testing(bool allowed) {
  openat2_allowed.store(allowed, std::memory_order_relaxed);
}

bool remove_contents(int dir_fd) {
  RemoveVisitor visitor;
  // size_t(-1) leaves the depth unbounded; only kMoved answers false, so an unlistable root
  // answers true.
  return walk(dir_fd, visitor, static_cast<size_t>(-1)) != WalkEnd::kMoved;
}

}  // namespace korvane::beneath
