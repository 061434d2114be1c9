// Line layouts of the application and audit logs, and the escaping that
// keeps every logged value on its own line.
//
// All functions are pure and thread-safe (times are shown in local time).

#ifndef KORVANE_LOGGER_LOG_FORMAT_H_
#define KORVANE_LOGGER_LOG_FORMAT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace korvane::logger {

enum class Format { kPlain, kJson };

using TimePoint = std::chrono::system_clock::time_point;

// trace, debug, info, warn, warning, error, critical in any letter case.
std::optional<Level> parse_level(std::string_view name);
// plain or json in any letter case.
std::optional<Format> parse_format(std::string_view name);
// "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

// Escapes LF, CR and tab as \n, \r, \t; other C0 controls, DEL and every
// byte that is not part of valid UTF-8 as \xHH; C1 controls as \xHH;
// U+2028 and U+2029 as \u2028 and \u2029. Everything else is kept.
std::string escape_text(std::string_view text);

// One application-log line without its line end. `escaped_text` and
// `correlation_id` must already be escaped; an empty id shows as "-"
// (plain) or null (json).
std::string format_line(Format format, TimePoint time, Level level,
                        std::string_view correlation_id,
                        std::string_view escaped_text);

// The eleven audit fields as "key=value" pairs joined by blanks (plain
// layout without the time).
std::string audit_fields(const AuditRecord& record);

// One audit-log line without its line end.
std::string format_audit(Format format, TimePoint time,
                         const AuditRecord& record);

}  // namespace korvane::logger

#endif  // KORVANE_LOGGER_LOG_FORMAT_H_
