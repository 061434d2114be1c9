// Opening a folder that nobody but root and the service's own account can
// change the meaning of: the shared directory, under which every run
// folder is made and from which the engine mounts volumes.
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

#ifndef KORVANE_CORE_TRUSTED_DIR_H_
#define KORVANE_CORE_TRUSTED_DIR_H_

#include <atomic>
#include <memory>
#include <string>

#include "core/beneath.h"

namespace korvane {

// What open_trusted_dir found.
struct TrustedDir {
  beneath::UniqueFd fd;  // the folder, when trusted
  int error = 0;         // errno of the failure: EPERM when untrusted
  std::string reason;    // the failure as text, naming the component
};

// Opens folder `path` (relative paths against the working directory),
// making missing components as above. `path` must hold no NUL byte.
// Never throws but std::bad_alloc. Thread-safe; keeps no state.
TrustedDir open_trusted_dir(const std::string& path);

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
// again as open_trusted_dir does, and holds the outcome when trusted (a
// path of more than 63 components is not held: it is walked each time).
// Thread-safe: the held components are an immutable snapshot.
class TrustedDirHold {
 public:
  TrustedDirHold();
  ~TrustedDirHold();
  TrustedDirHold(const TrustedDirHold&) = delete;
  TrustedDirHold& operator=(const TrustedDirHold&) = delete;

  // As open_trusted_dir(path). Never throws but std::bad_alloc.
  HeldTrustedDir open(const std::string& path);

 private:
  struct Chain;
  std::atomic<std::shared_ptr<const Chain>> chain_;
};

// The process-wide hold of the shared directory of the runs.
TrustedDirHold& shared_dir_hold();

}  // namespace korvane

#endif  // KORVANE_CORE_TRUSTED_DIR_H_
