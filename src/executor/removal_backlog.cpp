/*
 * Keeps the ids of containers whose forced removal did not settle, for a later try. remove() tries
 * once and keeps each failure under mu_. retry() takes the whole list out under the lock, tries
 * each id without holding it, and puts back only those that fail again.
 */
#include "executor/removal_backlog.h"

#include "logger/logger.h"

namespace korvane {

bool RemovalBacklog::try_remove(const docker::Client& client,
                                const std::string& id) {
  docker::Status removed = client.container_remove(id, true);
  // A container the engine no longer knows counts as settled, so an id that an earlier try already
  // removed is dropped rather than kept for good.
  return removed.ok() || removed.error().kind == docker::ErrorKind::kNotFound;
}

void RemovalBacklog::remove(const docker::Client& client,
                            const std::string& id) {
  if (try_remove(client, id)) return;
  logger::warning("Container " + id.substr(0, 12) +
                  " could not be removed now; it is removed by a later run");
  MutexLock lock(mu_);
  ids_.push_back(id);
}

void RemovalBacklog::retry(const docker::Client& client) {
  std::vector<std::string> pending;
  {
    MutexLock lock(mu_);
    if (ids_.empty()) return;
    // Swapping empties ids_, so a concurrent retry finds nothing to try twice; ids that remove()
    // adds meanwhile go into the fresh list and are not lost.
    pending.swap(ids_);
  }
  std::vector<std::string> failed;
  for (const std::string& id : pending) {
    if (!try_remove(client, id)) failed.push_back(id);
  }
  if (failed.empty()) return;
  MutexLock lock(mu_);
  ids_.insert(ids_.end(), failed.begin(), failed.end());
}

std::size_t RemovalBacklog::size() const {
  MutexLock lock(mu_);
  return ids_.size();
}

}  // namespace korvane
