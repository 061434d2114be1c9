#include "validator/pattern_cache.h"

#include <algorithm>
#include <unordered_map>

#include "core/mutex.h"

namespace korvane {

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>()(text);
  }
};

class PatternCache {
 public:
  Result<std::shared_ptr<const Regex>> get(std::string_view pattern)
      EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      auto it = entries_.find(pattern);
      if (it != entries_.end()) {
        if (auto regex = it->second.lock()) return regex;
      }
    }
    // Compile outside the lock: a slow pattern must not hold up others.
    Result<std::shared_ptr<const Regex>> compiled = Regex::compile(pattern);
    if (!compiled.ok()) return compiled;
    std::shared_ptr<const Regex> regex = std::move(compiled).value();
    MutexLock lock(mutex_);
    auto it = entries_.find(pattern);
    if (it != entries_.end()) {
      it->second = regex;  // the key is there already: no copy of it
      return regex;
    }
    entries_.emplace(std::string(pattern), regex);
    if (entries_.size() >= next_sweep_) sweep();
    return regex;
  }

 private:
  // Drops the entries no alias holds any more; amortised over inserts.
  void sweep() REQUIRES(mutex_) {
    std::erase_if(entries_,
                  [](const auto& entry) { return entry.second.expired(); });
    next_sweep_ = std::max<size_t>(kMinSweep, 2 * entries_.size());
  }

  static constexpr size_t kMinSweep = 256;
  Mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<const Regex>, StringHash,
                     std::equal_to<>>
      entries_ GUARDED_BY(mutex_);
  size_t next_sweep_ GUARDED_BY(mutex_) = kMinSweep;
};

}  // namespace

Result<std::shared_ptr<const Regex>> compile_pattern(std::string_view pattern) {
  // Process-wide: every load and reload of every alias table compiles
  // through it. It holds no thread and only weak references, so its end
  // at exit frees no pattern that a table still holds.
  static PatternCache cache;
  return cache.get(pattern);
}

}  // namespace korvane
