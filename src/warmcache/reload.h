// Image prefetch on alias reload for PrefetchImage "on-config-change".

#ifndef KORVANE_WARMCACHE_RELOAD_H_
#define KORVANE_WARMCACHE_RELOAD_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"
#include "docker/client.h"

namespace korvane {

// An alias table as this module reads it: alias name and the alias mapping
// (the whole definition, "name" and "_exit_code_map" included), in table
// order.
using AliasMappings = std::vector<std::pair<std::string, Value>>;

// Pulls, before a reloaded table is installed, the image of every container
// alias of `new_aliases` that is new or whose mapping differs from its
// entry in `previous_aliases` (deep equality, key order ignored) and whose
// effective PrefetchImage is "on-config-change". Each image is pulled once,
// for all its aliases, one after the other on the calling thread, without
// time limit. Without `client` the image policy's own client is used; the
// engine is not contacted when no alias qualifies.
//
// A failure is logged at error level; it is returned (and so blocks the
// reload) only when one of the image's aliases is new or changed its
// image. Successful pulls are logged at info level. Both tables are only
// read. Never throws a Docker failure.
std::vector<std::string> reload_pull(
    const AliasMappings& previous_aliases, const AliasMappings& new_aliases,
    const Value& prefetch_default,
    std::shared_ptr<docker::Client> client = nullptr);

}  // namespace korvane

#endif  // KORVANE_WARMCACHE_RELOAD_H_
