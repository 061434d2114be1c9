/*
 * Turns an alias's own refreshImage or prefetchImage value and a global default into a lower-cased
 * policy text: the own value wins unless it is none, and an unfilled value means "no".
 */
#include "warmcache/policy.h"

#include "core/unicode.h"

namespace korvane {

const std::vector<std::string> REFRESH_IMAGE_VALUES = {"always", "no",
                                                       "on-start"};
const std::vector<std::string> PREFETCH_IMAGE_VALUES = {
    "no", "on-config-change", "on-start"};

std::optional<std::string> own_image_policy(const Value& own) {
  if (own.is_none()) return std::nullopt;
  // Checked after none, so none still defers to the default while false, 0 or empty text give
  // "no"; true is filled and becomes "true".
  if (!is_filled(own)) return "no";
  return unicode::to_lower(plain_text_form(own));
}

std::string effective_refresh_image(const std::optional<std::string>& own,
                                    const Value& global_default) {
  // The default is read the same way, and only a none default yields nullopt, which value_or turns
  // into "no".
  return own ? *own : own_image_policy(global_default).value_or("no");
}

std::string effective_refresh_image(const Value& alias_cfg,
                                    const Value& global_default) {
  return effective_refresh_image(
      own_image_policy(alias_cfg.get("refreshImage")), global_default);
}

std::string effective_prefetch_image(const Value& alias_cfg,
                                     const Value& global_default) {
  const std::optional<std::string> own =
      own_image_policy(alias_cfg.get("prefetchImage"));
  return own ? *own : own_image_policy(global_default).value_or("no");
}

}  // namespace korvane
