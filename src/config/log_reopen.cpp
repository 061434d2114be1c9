#include "config/log_reopen.h"

#include "config/config.h"
#include "logger/logger.h"

namespace korvane {

void reopen_logs_recorded(Config& config) {
  try {
    logger::reopen_logs();
  } catch (...) {
    config.record_log_reopen(false);
    throw;
  }
  config.record_log_reopen(true);
}

}  // namespace korvane
