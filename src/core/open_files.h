// The open-files limit of the service and of the programs it starts.
//
// The service raises its own soft limit at start-up: each connection holds
// descriptors, and the usual soft limit of 1024 would end accepting long
// before the connection cap. The programs it starts must not inherit that:
// a select()-based program or a loop closing every possible descriptor
// sees the limit. They get the soft limit the service started with.

#ifndef KORVANE_CORE_OPEN_FILES_H_
#define KORVANE_CORE_OPEN_FILES_H_

#include <sys/resource.h>

namespace korvane {

// Records the current open-files limit as the one started programs get,
// then raises the soft limit to the hard limit, at most `most` (never
// lowers it). A failure to raise leaves the limit as it was. Call once, at
// start-up before other threads run; a second call records nothing new.
void raise_open_files_limit(rlim_t most = 65536);

// The limit recorded by raise_open_files_limit, for a child to set between
// fork and exec; null when nothing was recorded (children then keep the
// current limit). Thread-safe; the pointed-to limit never changes.
const rlimit* child_open_files_limit();

}  // namespace korvane

#endif  // KORVANE_CORE_OPEN_FILES_H_
