#include "config/log_reopen.h"

#include <mutex>

#include "config/config.h"
#include "logger/logger.h"

namespace korvane {

void reopen_logs_recorded(Config& config) {
  // Held across the reopening and its record: two reopenings at once
  // (a signal and the endpoint) are each serialized in the logger, but
  // their records could otherwise land in the other order, leaving the
  // health record with the older outcome.
  static std::mutex reopening;
  std::lock_guard lock(reopening);
  try {
    logger::reopen_logs();
  } catch (...) {
    config.record_log_reopen(false);
    throw;
  }
  config.record_log_reopen(true);
}

}  // namespace korvane
