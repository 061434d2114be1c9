/*
 * Builds the logger's settings from a Settings object and passes them to logger::setup_logging.
 * reconfigure_logging joins the two steps.
 */
#include "korvane/logging_setup.h"

#include "config/app_log.h"

namespace korvane {

logger::LoggingSettings logging_settings(const Settings& settings) {
  logger::LoggingSettings out;
  out.log_level = setting_text(settings.get("LogLevel"));
  out.audit_log = setting_text(settings.get("AuditLog"));
  std::string app_log = setting_text(settings.get("AppLog"));
  // An empty AppLog skips parse_app_log and leaves app_log, its level and its format as
  // LoggingSettings constructs them.
  if (!app_log.empty()) {
    AppLogSpec parsed = parse_app_log(app_log);
    // An AppLog that parses without a path gives an empty app_log.
    out.app_log = parsed.path.value_or("");
    out.app_log_level = parsed.level;
    if (parsed.format) out.app_log_format = *parsed.format;
  }
  return out;
}

void reconfigure_logging(const Config& config) {
  logger::setup_logging(logging_settings(*config.settings()));
}

}  // namespace korvane
