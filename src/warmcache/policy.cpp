#include "warmcache/policy.h"

#include <string_view>

#include "core/unicode.h"

namespace korvane {

const std::vector<std::string> REFRESH_IMAGE_VALUES = {"always", "no",
                                                       "on-start"};
const std::vector<std::string> PREFETCH_IMAGE_VALUES = {
    "no", "on-config-change", "on-start"};

namespace {

std::string effective(const Value& alias_cfg, std::string_view key,
                      const Value& global_default) {
  const Value* own = alias_cfg.find(key);
  const Value& value = (own == nullptr || own->is_none()) ? global_default
                                                          : *own;
  if (!is_filled(value)) return "no";
  return unicode::to_lower(plain_text_form(value));
}

}  // namespace

std::string effective_refresh_image(const Value& alias_cfg,
                                    const Value& global_default) {
  return effective(alias_cfg, "refreshImage", global_default);
}

std::string effective_prefetch_image(const Value& alias_cfg,
                                     const Value& global_default) {
  return effective(alias_cfg, "prefetchImage", global_default);
}

}  // namespace korvane
