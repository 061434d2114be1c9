// Opening folders and files that nobody but root and the service's own
// account can change the meaning of: the shared directory, under which
// every run folder is made and from which the engine mounts volumes; the
// log files; the settings, auth and alias files the service obeys (in the
// manner of OpenSSH's StrictModes).
//
// Every component of the path, "/" included, is opened from its parent's
// descriptor with O_NOFOLLOW and must be a folder owned by root or the
// service's account (the effective user id) that neither group nor others
// may write. A world-writable folder with the sticky bit (such as /tmp) is
// accepted on the way, because its other users cannot rename or remove
// the next component, which must then be owned by root or the service; it
// is never accepted as the last component. A missing component is made
// with mode 0711, so that accounts that runs switch to can pass through
// it but not list it.
//
// A trusted file is a regular file in a trusted folder, owned by root or
// the service's account and writable by neither group nor others. It is
// opened with O_NOFOLLOW and O_NONBLOCK (a FIFO put in its place cannot
// hang the opener) and its type is checked on the descriptor.
//
// Thread-safe; only TrustedDirHold keeps state.

#ifndef KORVANE_CORE_TRUSTED_DIR_H_
#define KORVANE_CORE_TRUSTED_DIR_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/beneath.h"

namespace korvane {

// What open_trusted_dir and its kin found.
struct TrustedDir {
  beneath::UniqueFd fd;  // the folder or file, when trusted
  int error = 0;         // errno of the failure: EPERM when untrusted
  std::string reason;    // the failure as text, naming the component
};

// Opens folder `path` (relative paths against the working directory),
// making missing components as above with `made_mode` (exactly, whatever
// the umask). `path` must hold no NUL byte. Never throws but
// std::bad_alloc.
TrustedDir open_trusted_dir(const std::string& path, mode_t made_mode = 0711);

// Opens folder `path` for reading, making nothing: the path is resolved
// first (links on the way followed, as an operator may link a
// configuration folder), then every folder of the resolved path is checked
// as above, needing only the right to pass each folder (the answer is an
// O_PATH descriptor). A missing folder fails with ENOENT. Never throws but
// std::bad_alloc.
TrustedDir find_trusted_dir(const std::string& path);

// Opens regular file `path` read-only, resolved as find_trusted_dir does:
// its folders and the file itself must be trusted. Failures as for
// folders (EPERM: untrusted; beneath::kNotRegular: no regular file). Never
// throws but std::bad_alloc.
TrustedDir open_trusted_file(const std::string& path);

// Opens regular file `path` for appending, following no link anywhere on
// the path: its folder is opened as open_trusted_dir does (missing folders
// made with `dir_mode`), the file is made with `file_mode` (less the
// umask) when missing, and must then be trusted. Never throws but
// std::bad_alloc.
TrustedDir open_trusted_append(const std::string& path, mode_t dir_mode,
                               mode_t file_mode);

// Opens the folder of file `path` (an O_PATH descriptor), following no
// link anywhere and making nothing: every folder is checked as above, the
// file's own folder may be sticky and writable by all (as for log files).
// `name` gets the file's name. A path that names no file (empty, or
// ending in "/") fails with ENOENT or EISDIR. Never throws but
// std::bad_alloc.
TrustedDir open_trusted_parent(const std::string& path, std::string* name);

// What TrustedDirHold::open found: as TrustedDir, with the descriptor
// shared with the hold (it stays open while any copy of `fd` lives).
struct HeldTrustedDir {
  std::shared_ptr<const beneath::UniqueFd> fd;  // null unless trusted
  int error = 0;
  std::string reason;
};

// The folder of the last path asked for, kept open with every component
// of its path, so that a run need not open the path again. Each call
// checks every held component afresh by name from its held parent
// (fstatat without following links): the same folder as held, and owner
// and mode as the rules above demand now. Anything else (a component
// changed, moved, replaced or missing, or another path) walks the path
// again as open_trusted_dir does (missing folders made 0711), and holds
// the outcome when trusted (a path of more than 63 components is not
// held: it is walked each time). Thread-safe: the held components are an
// immutable snapshot.
class TrustedDirHold {
 public:
  // Missing folders are made with `made_mode`.
  explicit TrustedDirHold(mode_t made_mode = 0711);
  ~TrustedDirHold();
  TrustedDirHold(const TrustedDirHold&) = delete;
  TrustedDirHold& operator=(const TrustedDirHold&) = delete;

  // As open_trusted_dir(path). Never throws but std::bad_alloc.
  HeldTrustedDir open(const std::string& path);

 private:
  struct Chain;
  const mode_t made_mode_;
  std::atomic<std::shared_ptr<const Chain>> chain_;
};

// The process-wide hold of the shared directory of the runs.
TrustedDirHold& shared_dir_hold();

// The process-wide hold of the log directory, below which preserved
// streams and volumes are written (missing folders made 0750).
TrustedDirHold& log_dir_hold();

}  // namespace korvane

#endif  // KORVANE_CORE_TRUSTED_DIR_H_
