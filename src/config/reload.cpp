// Alias reload: load, prefetch changed images, install; one at a time.

#include "warmcache/reload.h"

#include <exception>

#include "config/config.h"

namespace korvane {

namespace {

// The table as the image policy reads it: name and mapping, in order.
AliasMappings mappings_of(const AliasTable& table) {
  AliasMappings out;
  out.reserve(table.size());
  for (const auto& [name, alias] : table.entries()) {
    out.emplace_back(plain_text_form(name), alias->config);
  }
  return out;
}

}  // namespace

std::vector<std::string> Config::reload_aliases() {
  // Serialised, so that an older load is never installed after a newer one.
  MutexLock lock(reload_mutex_);
  try {
    AliasLoad load = load_aliases();
    if (!load.errors.empty()) return load.errors;
    std::vector<std::string> pull_errors =
        reload_pull(mappings_of(*aliases_.load()), mappings_of(*load.table),
                    values_.load()->get("PrefetchImage"));
    if (!pull_errors.empty()) return pull_errors;
    apply_aliases(std::move(load.table));
    return {};
  } catch (const std::exception& e) {
    return {std::string("Alias reload failed: ") + e.what()};
  }
}

}  // namespace korvane
