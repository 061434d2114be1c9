// The one-time image pulls at start-up that RefreshImage "on-start" and
// PrefetchImage "on-start" / "on-config-change" ask for.

#ifndef KORVANE_WARMCACHE_STARTUP_H_
#define KORVANE_WARMCACHE_STARTUP_H_

#include <memory>
#include <string>
#include <vector>

#include "core/value.h"
#include "docker/client.h"

namespace korvane {

// Pulls each image that a container alias of `aliases` (alias mappings in
// table order, only read) needs at start-up, once per image, one after the
// other on the calling thread, without time limit. An image wanted both
// ways is prefetched; a "refresh" image absent locally is skipped. Without
// `client` the image policy's own client (get_client) is used; the engine
// is not contacted when nothing is due.
//
// Returns one error text per failure, in image order; when no client can
// be had, only "Cannot reach Docker to refresh/prefetch images at startup:
// <error>". Successful pulls are logged at info level. Never throws a
// Docker failure. Called on the main thread.
std::vector<std::string> startup_pull(
    const std::vector<Value>& aliases, const Value& refresh_default,
    const Value& prefetch_default,
    std::shared_ptr<docker::Client> client = nullptr);

}  // namespace korvane

#endif  // KORVANE_WARMCACHE_STARTUP_H_
