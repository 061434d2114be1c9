/*
 * Copies the settings one run needs out of a single settings snapshot, filling a default shared
 * folder and leaving the timeout unset where no usable value is given.
 */
#include "executor/run_settings.h"

#include <memory>

#include "config/config.h"
#include "config/settings.h"

namespace korvane {
RunSettings RunSettings::read(const Config& config) {
  // Held once, so every field below comes from the same snapshot.
  const std::shared_ptr<const Settings> settings = config.settings();
  RunSettings out;
  out.shared_dir = setting_text(settings->get("SharedDir"));
  if (out.shared_dir.empty()) out.shared_dir = "/tmp/korvane";
  out.log_dir = setting_text(settings->get("LogDir"));
  const Value& external = settings->get("ExternalDir");
  out.external_dir =
      external.is_none() ? std::string() : plain_text_form(external);
  const Value& max = settings->get("MaxTimeout");
  // A zero or non-integer MaxTimeout leaves max_timeout as nullopt.
  if (max.is_int() && max.as_int() != 0) out.max_timeout = max.as_int();
  out.refresh_image = settings->get("RefreshImage");
  return out;
}

}  // namespace korvane
