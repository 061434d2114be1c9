/*
 * Keeps one process-wide Docker client in a mutex-guarded slot, made lazily from the environment
 * by get_client, and checks an image's local presence by inspecting it.
 */
#include "warmcache/client.h"

#include "core/mutex.h"

namespace korvane {

namespace {

struct ClientSlot {
  Mutex mutex;
  std::shared_ptr<docker::Client> client GUARDED_BY(mutex);
};

ClientSlot& slot() {
  static ClientSlot instance;
  return instance;
}

}  // namespace

docker::Result<std::shared_ptr<docker::Client>> get_client() {
  ClientSlot& s = slot();
  MutexLock lock(s.mutex);
  if (s.client) return s.client;
  auto made = docker::Client::from_env();
  if (!made.ok()) return made.error();
  s.client = made.value();
  return s.client;
}

docker::Result<bool> _image_exists_locally(const docker::Client& client,
                                           std::string_view image) {
  auto found = client.image_inspect(image);
  if (found.ok()) return true;
  // Only not-found becomes false, so an unreachable engine is never read as an absent image.
  if (found.error().kind == docker::ErrorKind::kNotFound) return false;
  return found.error();
}

void reset_client_slot_for_tests() {
  ClientSlot& s = slot();
  MutexLock lock(s.mutex);
  s.client.reset();
}

}  // namespace korvane
