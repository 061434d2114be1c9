// Hands the logging settings in force to the logger component.

#ifndef KORVANE_KORVANE_LOGGING_SETUP_H_
#define KORVANE_KORVANE_LOGGING_SETUP_H_

#include "config/config.h"
#include "logger/logger.h"

namespace korvane {

// LogLevel, AppLog (its path, level and format; already resolved against
// LogDir when loaded) and AuditLog of `settings`, as the logger takes
// them. Pure.
logger::LoggingSettings logging_settings(const Settings& settings);

// setup_logging with the settings of `config`. Throws what setup_logging
// throws (std::runtime_error when a log file cannot be opened). Main
// thread.
void reconfigure_logging(const Config& config);

}  // namespace korvane

#endif  // KORVANE_KORVANE_LOGGING_SETUP_H_
