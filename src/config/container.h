// Whether the service runs inside a container of its own.
//
// The entry program and the alias loader share this one function.
// Thread-safe: keeps no state and caches nothing; each call looks again.

#ifndef KORVANE_CONFIG_CONTAINER_H_
#define KORVANE_CONFIG_CONTAINER_H_

#include <string>
#include <vector>

#include "core/value.h"

namespace korvane {

// With `container_setting` none (Container configured nowhere): true when
// "/.dockerenv" exists, else when "/run/.containerenv" exists (any kind of
// entry, symbolic links followed; a dangling link or a path that cannot be
// examined is absent), else when the environment holds a variable named
// "container", whatever its value. Otherwise the setting is explicit: true
// exactly when its text form, lower-cased and not trimmed, is "1" or
// "true". Never fails.
bool is_running_in_container(const Value& container_setting);

// The same decision with the marker paths looked up under `root` (prefixed
// as text, "" for the real root) and the environment given as "NAME=value"
// entries. For tests and tools.
bool is_running_in_container(const Value& container_setting,
                             const std::string& root,
                             const std::vector<std::string>& environment);

}  // namespace korvane

#endif  // KORVANE_CONFIG_CONTAINER_H_
