// The settings one run reads, taken from one settings snapshot of the
// configuration the executor was given when the run begins, so that a run
// sees one consistent set of them from its first step to its last.

#ifndef KORVANE_EXECUTOR_RUN_SETTINGS_H_
#define KORVANE_EXECUTOR_RUN_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/value.h"

namespace korvane {

class Config;

struct RunSettings {
  std::string shared_dir;    // SharedDir; "/tmp/korvane" when not a text
  std::string log_dir;       // LogDir; "" when not a text
  std::string external_dir;  // ExternalDir as text; "" when none
  // MaxTimeout when set and non-zero; nullopt otherwise.
  std::optional<int64_t> max_timeout;
  Value refresh_image;  // RefreshImage as set (none when unset)

  // Reads them from `config`'s settings in force. Thread-safe.
  static RunSettings read(const Config& config);
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_RUN_SETTINGS_H_
