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
//
// Thread-safe; keeps no state.

#ifndef KORVANE_CORE_TRUSTED_DIR_H_
#define KORVANE_CORE_TRUSTED_DIR_H_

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
// Never throws but std::bad_alloc.
TrustedDir open_trusted_dir(const std::string& path);

}  // namespace korvane

#endif  // KORVANE_CORE_TRUSTED_DIR_H_
