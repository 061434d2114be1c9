// Containers whose forced removal failed because the engine was away or
// busy, kept so that a later run removes them once the engine answers
// again: a run cut short by an engine stop must not leave its container
// behind for good.
//
// Thread-safe: any number of runs add and retry at once; each id is tried
// by one thread at a time.

#ifndef KORVANE_EXECUTOR_REMOVAL_BACKLOG_H_
#define KORVANE_EXECUTOR_REMOVAL_BACKLOG_H_

#include <cstddef>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "docker/client.h"

namespace korvane {

class RemovalBacklog {
 public:
  // Removes the container by force; when that fails for any reason but
  // "no such container", keeps the id for retry().
  void remove(const docker::Client& client, const std::string& id);
  // Tries every kept id again; keeps those that still fail. Does nothing,
  // without a call, while none is kept.
  void retry(const docker::Client& client);
  std::size_t size() const;

 private:
  // Whether the id is settled (removed or gone).
  static bool try_remove(const docker::Client& client, const std::string& id);

  mutable Mutex mu_;
  std::vector<std::string> ids_ GUARDED_BY(mu_);
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_REMOVAL_BACKLOG_H_
