/*
 * Hands logger::reopen_logs to config, which records its outcome.
 */
#include "config/log_reopen.h"

#include "config/config.h"
#include "logger/logger.h"

namespace korvane {

void reopen_logs_recorded(Config& config) {
  config.record_log_reopen_of(logger::reopen_logs);
}

}  // namespace korvane
