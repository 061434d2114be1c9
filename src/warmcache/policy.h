// Image policy vocabulary: the allowed RefreshImage and PrefetchImage
// values and the effective policy of one container alias.
//
// Pure and thread-safe.

#ifndef KORVANE_WARMCACHE_POLICY_H_
#define KORVANE_WARMCACHE_POLICY_H_

#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace korvane {

// Members in ascending code-point order.
extern const std::vector<std::string> REFRESH_IMAGE_VALUES;
extern const std::vector<std::string> PREFETCH_IMAGE_VALUES;

// An alias's own policy value `own` (its `refreshImage` or
// `prefetchImage`) as the effective policy takes it: none when it is none
// (the setting applies), "no" when it is not filled, else its plain text
// form lower-cased. Not checked against the value set.
std::optional<std::string> own_image_policy(const Value& own);

// The alias's `refreshImage` (or `global_default` when absent or none);
// "no" when that is not filled, else its plain text form lower-cased. Not
// checked against the value set. `alias_cfg` is an alias mapping.
std::string effective_refresh_image(const Value& alias_cfg,
                                    const Value& global_default);
// The same from the alias's own value as own_image_policy() read it.
std::string effective_refresh_image(const std::optional<std::string>& own,
                                    const Value& global_default);
// The same for `prefetchImage`.
std::string effective_prefetch_image(const Value& alias_cfg,
                                     const Value& global_default);

}  // namespace korvane

#endif  // KORVANE_WARMCACHE_POLICY_H_
