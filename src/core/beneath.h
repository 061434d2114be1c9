// Opening and walking what a run could have touched: paths resolved beneath
// a root folder without following any symbolic link, regular files opened
// only after their type is known, and tree walks that hold a fixed number
// of descriptors and no stack frame per level.
//
// Everything below a run directory (or a volume) was written by a client's
// process or container, which may swap any folder for a link, a FIFO or a
// device at any moment. Each function here is built so that a wrong guess
// about what is there fails instead of reaching outside the root: no link
// is ever followed on the way (except by open_regular_beneath, which the
// kernel keeps beneath the root), devices, FIFOs and sockets are never
// opened, and a walk that finds a folder moved away stops.
//
// Files are opened again through /proc/self/fd from a descriptor that
// opens nothing (O_PATH), so /proc must be mounted: without it every open
// or creation of an existing file answers EOPNOTSUPP rather than opening
// by name whatever may have been swapped in meanwhile.
//
// Failures are answered as an FsError in a Result, never thrown (except
// std::bad_alloc).
// All functions are thread-safe; descriptors passed in are borrowed.

#ifndef KORVANE_CORE_BENEATH_H_
#define KORVANE_CORE_BENEATH_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::beneath {

// Owns one file descriptor; -1 is empty.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// How deep the walks that copy or archive a run's tree go (the root is
// depth 0); folders below are reported, not entered. Cleanup has no bound.
// Deep enough for any tree a tool makes on purpose, shallow enough that a
// relative path of short names stays below PATH_MAX.
inline constexpr size_t kMaxTreeDepth = 1024;

// Answered (negated) for an entry that exists but is not a regular file,
// or not a folder where one is needed.
inline constexpr int kNotRegular = 1 << 20;

// A system error number, or kNotRegular, as text.
std::string error_text(int err);

// Why a call failed: a system error number (ELOOP, EXDEV, ...) or
// kNotRegular. The number, not a text, since callers tell them apart.
struct FsError {
  int code;
};

template <typename T>
using FsResult = Result<T, FsError>;

// Opens the folder `path` itself (a trusted path, such as the run
// directory the service made): the last component is never followed.
// Answers the descriptor or the error (ENOTDIR for anything not a folder).
FsResult<UniqueFd> open_root(const std::string& path);

// Opens the folder `rel` below the folder open at `root_fd` without
// following any link on the way (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or a component-by-component O_NOFOLLOW walk on a
// kernel without openat2). `rel` is "/"-separated; empty parts and "."
// are skipped, ".." is refused (EXDEV). An empty `rel` answers a new
// descriptor of the root. Answers the descriptor or the error (ELOOP for
// a link on the way, ENOTDIR for something else than a folder).
FsResult<UniqueFd> open_dir(int root_fd, std::string_view rel);

// Makes folder `rel` below `root_fd` with its missing parents (`mode`
// less the umask), without following a link; an existing folder is kept,
// also when another thread makes it at the same moment. Answers the
// folder's descriptor or the error.
FsResult<UniqueFd> make_dirs(int root_fd, std::string_view rel,
                             mode_t mode = 0777);

// Makes the folders that the written path `rel` passes through below
// `root_fd`, as the kernel would walk it: each name is made (if missing)
// and entered without following a link, "." and empty parts stay, ".."
// goes back to the folder it came from (checked by device and inode, so a
// folder moved meanwhile fails with EXDEV, as does ".." at the root).
// "a/x/../b" thus makes a, a/x and a/b, each with `mode` less the umask.
// Answers the descriptor of the folder reached or the error. Time linear
// in the length of `rel`.
FsResult<UniqueFd> make_dirs_as_written(int root_fd, std::string_view rel,
                                        mode_t mode = 0777);

// Opens the folder that holds the last component of `rel` below `root_fd`
// (as open_dir does, or with `make` as make_dirs does with `mode`) and
// sets `*name` to that component as written: "." when `rel` ends in "/"
// or is empty, so that the name then stands for the folder itself. A ".."
// anywhere answers EXDEV. Answers the folder's descriptor or the error.
FsResult<UniqueFd> open_parent(int root_fd, std::string_view rel,
                               std::string* name, bool make = false,
                               mode_t mode = 0777);

// Opens the regular file `name` (one component) of the folder open at
// `dir_fd` for reading: its type is checked first on an O_PATH descriptor
// (which opens nothing), the file is then opened non-blocking through that
// very descriptor (through /proc/self/fd; EOPNOTSUPP without /proc), and
// the open one must show the same device and inode. A link answers ELOOP;
// a folder, FIFO, socket or device kNotRegular; neither is ever opened.
// On success `*st` holds the file's status. Answers the descriptor or the
// error.
FsResult<UniqueFd> open_regular_at(int dir_fd, const char* name,
                                   struct stat* st);

// The same for the file that `rel` names below `root_fd`, with links
// followed only while they stay beneath the root (openat2
// RESOLVE_BENEATH). A link that leads out answers EXDEV; on a kernel
// without openat2 no link is followed (ELOOP).
FsResult<UniqueFd> open_regular_beneath(int root_fd, const std::string& rel,
                                        struct stat* st);

// The status of what `rel` names below `root_fd`, with links followed
// only while they stay beneath the root (openat2 RESOLVE_BENEATH), so
// nothing outside is ever looked at: a link that leads out answers
// EXDEV; on a kernel without openat2, or for a `rel` longer than the
// kernel takes in one call, a link answers ELOOP. Answers the status or
// the error.
FsResult<struct stat> stat_beneath(int root_fd, const std::string& rel);

// Creates or truncates the regular file `name` in the folder open at
// `dir_fd` for writing with `mode` (less the umask), never following a
// link and never opening anything but a regular file. Answers the
// descriptor or the error.
FsResult<UniqueFd> create_file_at(int dir_fd, const char* name, mode_t mode);

// One entry of a folder as a walk lists it.
struct Listed {
  std::string name;
  unsigned char type;  // DT_* from lstat-like data (never DT_UNKNOWN)
};

// What a walk does in each folder: the visitor sees the folder's entries
// and says which sub-folders to enter (in the order given).
class Visitor {
 public:
  virtual ~Visitor() = default;
  // Called once per folder entered (the root first) with its descriptor,
  // its path below the root ("" for the root) and its entries. Fills
  // `enter` with names of folders among them to walk next, in order.
  virtual void visit(int dir_fd, const std::string& rel,
                     std::vector<Listed>& entries,
                     std::vector<std::string>& enter) = 0;
  // Called after a folder entered from `parent_fd` as `name` is done (all
  // that was entered below it walked), or could not be opened.
  virtual void leave(int /*parent_fd*/, const std::string& /*name*/) {}
  // Called instead of entering a folder deeper than the walk's bound.
  virtual void too_deep(const std::string& /*rel*/) {}
};

enum class WalkEnd {
  kDone,      // every folder asked for was walked (or could not be opened)
  kUnlisted,  // the root could not be listed
  kMoved,     // a folder was moved away during the walk; the walk stopped
};

// Walks the tree below the folder open at `root_fd` depth first, with an
// explicit work list: at most three descriptors of its own at a time
// (the current folder, its listing, the one being entered), memory linear
// in the number of entries, no recursion. Folders are entered with
// O_NOFOLLOW and left through "..", checked against the device and inode
// recorded on the way down. Folders at depth `max_depth` (root = 0) are
// listed, but their sub-folders are passed to Visitor::too_deep instead.
WalkEnd walk(int root_fd, Visitor& visitor, size_t max_depth);

// Removes everything below the folder open at `dir_fd` (not the folder
// itself), depth first, links as links, at any depth. Entries that cannot
// be removed stay; the others go. Answers false when a folder was moved
// away during the removal (the removal then stopped).
bool remove_contents(int dir_fd);

// Tests only: false makes every function act as on a kernel without
// openat2. Process-wide.
void allow_openat2_for_testing(bool allowed);

}  // namespace korvane::beneath

#endif  // KORVANE_CORE_BENEATH_H_
