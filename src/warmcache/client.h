// The image policy's own Docker Engine client and the presence check of an
// image.
//
// The client slot starts empty (loading the library contacts nothing) and
// is filled by the first successful get_client(); it then keeps that client
// for the life of the process.

#ifndef KORVANE_WARMCACHE_CLIENT_H_
#define KORVANE_WARMCACHE_CLIENT_H_

#include <memory>
#include <string_view>

#include "docker/client.h"

namespace korvane {

// The stored client, or a client made from the environment (DOCKER_HOST),
// which is stored and returned. A failed creation stores nothing, so the
// next call tries again. Thread-safe: creation is guarded, so concurrent
// first calls share one client.
docker::Result<std::shared_ptr<docker::Client>> get_client();

// Whether `image` (a reference as an alias holds it) is in the engine's
// local image store: true when found, false when the engine answers that
// it is not; every other failure is the error. Thread-safe.
docker::Result<bool> _image_exists_locally(const docker::Client& client,
                                           std::string_view image);

// For tests only: empties the client slot.
void reset_client_slot_for_tests();

}  // namespace korvane

#endif  // KORVANE_WARMCACHE_CLIENT_H_
